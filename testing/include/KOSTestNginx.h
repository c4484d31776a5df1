#pragma once

#include <string>

#include "KOSTestTempDir.h"

namespace kostest {

// A real nginx (Debian's /usr/sbin/nginx) run by the test itself on a free
// loopback port, with its own prefix, configuration, pid file and logs in a
// TempDir. Start it, write the files it serves under DocRoot(), and let the
// object stop it. The access log counts the requests that nginx finished.
class Nginx {
 public:
  struct Options {
    bool tls = false;   // https with a fresh self-signed certificate
    bool gzip = false;  // compress every answer for clients that accept it
    std::string serverExtra;  // more directives inside the server block
  };

  Nginx();
  explicit Nginx(const Options& iOptions);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Starts nginx and waits until it accepts connections (bounded). False
  // with Error() set when it cannot run.
  bool Start();
  // Ends nginx (SIGTERM, SIGKILL after a grace period) and reaps it.
  void Stop();

  int Port() const { return _port; }
  // "http://127.0.0.1:<port>" (or https) followed by iPath.
  std::string Url(const std::string& iPath) const;
  // The directory that nginx serves.
  std::string DocRoot() const { return _dir.path() + "/www"; }
  // Writes iContent at DocRoot()/iName; false on failure.
  bool Serve(const std::string& iName, const std::string& iContent) const;
  // The requests that nginx has logged so far.
  int RequestCount() const;
  const std::string& Error() const { return _error; }

 private:
  bool _WriteConfig();
  bool _StartOnce();

  Options _options;
  TempDir _dir;
  int _port = 0;
  int _pid = -1;
  std::string _error;
};

}  // namespace kostest
