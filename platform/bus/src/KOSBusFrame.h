#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KOSHResult.h"

// The frames that bus processes exchange over their sockets:
//   uint32 length of what follows (at most kMaxFrameLength)
//   uint8 kind, uint8 0, uint16 0, uint32 message type, uint64 request id,
//   uint16 n + n bytes destination id, uint16 m + m bytes class name, body.
// All numbers little-endian.
namespace KOSBus {

inline constexpr std::uint32_t kMaxBodyLength = 64u << 20;
inline constexpr std::uint32_t kFixedHeader = 1 + 1 + 2 + 4 + 8 + 2 + 2;
inline constexpr std::uint32_t kMaxNameLength = 255;
inline constexpr std::uint32_t kMaxFrameLength = kFixedHeader + 2 * kMaxNameLength + kMaxBodyLength;

enum class FrameKind : std::uint8_t {
  Hello = 1,    // body: the sender's declared ids, one per line
  Message = 2,  // a message to the destination id
  Answer = 3,   // the answer to request id
};

struct Frame {
  FrameKind kind = FrameKind::Message;
  std::uint32_t type = 0;
  std::uint64_t requestId = 0;
  std::string destination;
  std::string className;
  std::vector<std::uint8_t> body;
};

// The whole frame, length prefix included. E_INVALIDARG for names or a body
// over the limits.
HRESULT EncodeFrame(FrameKind iKind, std::uint32_t iType, std::uint64_t iRequestId, const std::string& iDestination,
                    const std::string& iClassName, const void* iBody, std::uint32_t iBodyLength,
                    std::vector<std::uint8_t>& oBytes);

// Reads the iLength bytes after a length prefix. E_FAIL for anything that is
// not a whole, well-formed frame.
HRESULT DecodeFrame(const std::uint8_t* iData, std::size_t iLength, Frame& oFrame);

}  // namespace KOSBus
