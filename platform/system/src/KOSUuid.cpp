#include "KOSUuid.h"

#include <atomic>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include "KOSUnicodeString.h"

namespace {

// Made before any other use of the library, at load: without it OpenSSL
// frees its state from an atexit handler, which may run before the exit
// callbacks, and an id made there would touch the freed state.
[[maybe_unused]] const int g_cryptoWithoutAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

void FillFromGenerator(std::uint8_t* oBytes, std::size_t iCount)
{
  if (RAND_bytes(oBytes, static_cast<int>(iCount)) == 1) return;
  // OpenSSL could not seed itself: ask the kernel directly.
  std::size_t done = 0;
  while (done < iCount) {
    const ssize_t n = ::getrandom(oBytes + done, iCount - done, 0);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
}

// Random bytes are drawn from the generator a few kilobytes at a time per
// thread: one call per id cost more than the rest of making a task. A fork
// makes the child's buffers stale (the parent hands out the same bytes), so
// a child drops them before its first id.
std::atomic<unsigned> g_forkGeneration{0};
[[maybe_unused]] const int g_forkHandler =
    ::pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });

struct RandomBuffer {
  static constexpr std::size_t kSize = 4096;
  std::uint8_t bytes[kSize];
  std::size_t used = kSize;
  unsigned generation = 0;
};

void FillRandom(std::uint8_t* oBytes, std::size_t iCount)
{
  thread_local RandomBuffer buffer;
  const unsigned generation = g_forkGeneration.load(std::memory_order_relaxed);
  if (buffer.generation != generation) {
    buffer.generation = generation;
    buffer.used = RandomBuffer::kSize;
  }
  if (iCount > RandomBuffer::kSize) {
    FillFromGenerator(oBytes, iCount);
    return;
  }
  if (RandomBuffer::kSize - buffer.used < iCount) {
    FillFromGenerator(buffer.bytes, RandomBuffer::kSize);
    buffer.used = 0;
  }
  std::memcpy(oBytes, buffer.bytes + buffer.used, iCount);
  // Bytes handed out are not kept.
  std::memset(buffer.bytes + buffer.used, 0, iCount);
  buffer.used += iCount;
}

int HexValue(unsigned ch)
{
  if (ch >= '0' && ch <= '9') return static_cast<int>(ch - '0');
  if (ch >= 'a' && ch <= 'f') return static_cast<int>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'F') return static_cast<int>(ch - 'A' + 10);
  return -1;
}

template <typename Ch>
HRESULT ParseUuid(const Ch* iText, std::size_t iLength, KOSUuid::Bytes& oBytes)
{
  const bool dashed = iLength == 36;
  if (!iText || (iLength != 32 && !dashed)) return E_INVALIDARG;
  if (dashed && (iText[8] != '-' || iText[13] != '-' || iText[18] != '-' || iText[23] != '-')) return E_INVALIDARG;
  KOSUuid::Bytes out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < KOSUuid::kSize; ++i) {
    if (dashed && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    const int hi = HexValue(static_cast<unsigned>(iText[pos]));
    const int lo = HexValue(static_cast<unsigned>(iText[pos + 1]));
    if (hi < 0 || lo < 0) return E_INVALIDARG;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    pos += 2;
  }
  oBytes = out;
  return S_OK;
}

}  // namespace

KOSUuid::KOSUuid()
{
  FillRandom(_bytes.data(), kSize);
  _bytes[6] = static_cast<std::uint8_t>((_bytes[6] & 0x0F) | 0x40);  // version 4
  _bytes[8] = static_cast<std::uint8_t>((_bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

KOSUuid::KOSUuid(const std::uint8_t iBytes[kSize]) { std::memcpy(_bytes.data(), iBytes, kSize); }

KOSUuid::KOSUuid(const KOSUnicodeString& iText) : _bytes{} { FromText(iText); }

KOSUuid::KOSUuid(const char* iText) : _bytes{}
{
  if (iText) FromText(iText, std::strlen(iText));
}

const KOSUuid& KOSUuid::Null()
{
  static const KOSUuid null{Bytes{}};
  return null;
}

bool KOSUuid::IsNull() const { return _bytes == Bytes{}; }

void KOSUuid::GetBytes(std::uint8_t oBytes[kSize]) const { std::memcpy(oBytes, _bytes.data(), kSize); }

void KOSUuid::SetBytes(const std::uint8_t iBytes[kSize]) { std::memcpy(_bytes.data(), iBytes, kSize); }

std::string KOSUuid::ToString() const
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[_bytes[i] >> 4]);
    out.push_back(digits[_bytes[i] & 0x0F]);
  }
  return out;
}

KOSUnicodeString KOSUuid::ConvertToString() const { return KOSUnicodeString(ToString()); }

HRESULT KOSUuid::FromText(const char* iText, std::size_t iLength) { return ParseUuid(iText, iLength, _bytes); }

HRESULT KOSUuid::FromText(const KOSUnicodeString& iText)
{
  return ParseUuid(iText.ConvertToWChar(), static_cast<std::size_t>(iText.GetLengthInChar()), _bytes);
}

int KOSUuid::Compare(const KOSUuid& iOther) const { return std::memcmp(_bytes.data(), iOther._bytes.data(), kSize); }

std::uint32_t KOSUuid::ComputeHashKey() const
{
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::uint8_t b : _bytes) h = (h ^ b) * 16777619u;
  return h;
}
