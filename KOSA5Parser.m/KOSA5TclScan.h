#pragma once

#include <cstddef>
#include <cstdint>

#include "KOSA5Reader.h"
#include "KOSA5TclNode.h"
#include "KOSHResult.h"

namespace KOSA5 {

// Resumable scanner of brace-list text. scan() reads one piece of the input
// at a time and keeps every state (open lists, pending escape, previous byte,
// line count) for the next piece, so any cut gives the same result. Each
// closing brace calls trap(); a refused list goes back to the node pool at
// once, so memory follows the kept lists, not the input's length. One thread
// at a time.
class TclScan {
 public:
  static constexpr int MaxOpenLists = 63;

  TclScan();
  virtual ~TclScan();
  TclScan(const TclScan&) = delete;
  TclScan& operator=(const TclScan&) = delete;

  // Frees the tree and the pool and starts afresh (line 0, not failed). S_OK.
  virtual HRESULT Reset();
  // A list closed; iDepth counts the lists still open (0 for the outermost)
  // and iHead is its first node. True keeps the list as the child of its
  // owner; false hands it back to the pool. The default keeps every list.
  virtual bool trap(int iDepth, TclNode* iHead);
  // The scan failed with iMessage; the default does nothing.
  virtual void trap_error(int iDepth, const char* iMessage);

  // Reads iReader to its end. S_OK when no list is open, 1 when lists are
  // open and more pieces are expected (iLast false), E_FAIL on a syntax error
  // (after trap_error) and at once, without reading, once failed.
  HRESULT scan(Reader& iReader, bool iLast);

  // First node of the top level (its child is the outermost list when kept);
  // null while failed.
  TclNode* getTopNode() const { return _failed ? nullptr : _levels[0].head; }
  // Unescaped line feeds read since construction or Reset.
  int getLine() const { return _line; }
  // Lists open at this point of the input.
  int getDepth() const { return _depth; }
  bool isFailed() const { return _failed; }
  // Writes each open level's nodes to the standard output, for debugging.
  void print() const;

 protected:
  // The node receiving data; during trap(), the owner of the closed list.
  TclNode* _current = nullptr;

 private:
  struct Level {
    TclNode* head = nullptr;  // first node of the list read at this depth
    TclNode* tail = nullptr;  // its last node
    TclNode* cur = nullptr;   // owner of the nested list being read (== tail)
    TclNode* prev = nullptr;  // node before tail when tail was appended, else null
  };

  // Reads one byte; false once failed.
  bool _Consume(int iByte);
  // iHash: the byte before the brace was "#".
  bool _Open(bool iHash);
  bool _Close();
  void _Fail(int iDepth, const char* iMessage);

  TclNode* create();
  void addSibling();
  void set(TclNode* iNode);
  static void cleanNode(TclNode* iNode);
  void recycle(TclNode* iList);
  void _AddData(int iByte);
  // Adds a run of bytes that are text whatever the state.
  void _AddRun(const unsigned char* iData, std::size_t iLength);
  void _CleanData();
  void _CleanFreeNodesList();
  void _Start();

  Level _levels[MaxOpenLists + 1];
  int _depth = 0;
  int _prevByte = -1;      // previous input byte, -1 for none
  bool _escape = false;    // a backslash waits for the byte it escapes
  bool _failed = false;
  TclNode* _free = nullptr;  // pool linked through `next`
  int _line = 0;
};

}  // namespace KOSA5
