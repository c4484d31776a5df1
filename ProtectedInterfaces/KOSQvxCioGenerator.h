#pragma once

#include "KOSHResult.h"
#include "KOSPlxIter.h"
#include "KOSQvxExport.h"
#include "KOSQvxFileStreamer.h"

class KOSQvxCioUrlUsageCtx;
class KOSVVSURLConnection;
class KOSVVSURLConnectionSharable;

// Makes new streams of the cache from files that a calling library writes,
// without a vault of its own: each stream gets a fresh "SFCP" URL and is
// saved and committed by one process-wide saving transaction.
//
// Threads: the process-wide transaction and failure mark take no lock; one
// thread at a time uses the generator.
class KOSQVX_EXPORT KOSQvxCioGenerator {
 public:
  KOSQvxCioGenerator() = delete;

  // Opens the process's saving transaction: S_OK, or the failure of making
  // it (the failure mark then set, no transaction open). Calling it while a
  // transaction is open is a programming error: a fatal check.
  static HRESULT StartTransaction();
  // Commits the transaction when iAbort is false and the last streaming call
  // did not fail, else abandons it; then ends it. S_OK; a failed commit step
  // is returned after the transaction was abandoned and ended (mark set);
  // E_FAIL when none is open.
  static HRESULT StopTransaction(bool iAbort);

  // One new stream per streamer, written by its GenerateFile. Without
  // iForce, fewer than three streamers is E_INVALIDARG and changes nothing.
  // A streamer that fails does not stop the others; the last failure is
  // returned with the failure mark set and oContexts untouched. Otherwise the
  // mark is cleared, oContexts holds the new saving contexts in order, S_OK.
  // A failing step of the transaction ends the call with its code (mark set).
  static HRESULT StreamsFilesInCache(KOSPlxIter<KOSQvxFileStreamer>& iStreamers, bool iForce,
                                     KOSPlxIter<KOSQvxCioUrlUsageCtx>& oContexts);
  // Not offered: E_NOTIMPL, nothing done.
  static HRESULT StreamsFilesInCache(KOSPlxIter<KOSQvxFileStreamer>& iStreamers, bool iForce,
                                     KOSPlxIter<KOSVVSURLConnectionSharable>& oConnections);
  // One new stream per stream handle, given to the handle, which takes its
  // lock-bytes; then the streamer writes them all. Stops at the first
  // failure, which is returned with the mark set; else the last streamer's
  // code with the mark cleared (1 when there is no streamer). Refusal
  // without iForce as above.
  static HRESULT StreamsMultipleFilesInCache(KOSPlxIter<KOSQvxFileStreamer>& iStreamers, bool iForce);

  // Whether the stream was put in the cache by a generator (of any process)
  // and committed: S_OK; E_FAIL when the cache does not have it;
  // E_INVALIDARG for another protocol than "SFCP" (the cache not asked) or a
  // connection that is no cache connection.
  static HRESULT CheckUrlHasBeenCorrectlyStreamedInCache(const KOSQvxCioUrlUsageCtx& iContext);
  static HRESULT CheckUrlHasBeenCorrectlyStreamedInCache(const KOSVVSURLConnection& iConnection);
  static HRESULT CheckUrlHasBeenCorrectlyStreamedInCache(const KOSVVSURLConnectionSharable& iConnection);
};
