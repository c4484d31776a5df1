#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kostest {

// Every regular file and directory under iRoot by relative path, a file
// with its bytes and a directory as "<dir>"; links are listed as "<link>".
inline std::map<std::string, std::string> TreeOf(const std::string& iRoot)
{
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  if (!fs::is_directory(fs::symlink_status(iRoot))) return tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(iRoot)) {
    const std::string name = entry.path().lexically_relative(iRoot).string();
    if (entry.is_symlink()) {
      tree[name] = "<link>";
    } else if (entry.is_directory()) {
      tree[name] = "<dir>";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      tree[name] = bytes.str();
    }
  }
  return tree;
}

}  // namespace kostest
