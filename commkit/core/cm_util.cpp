/*
 * Helpers that work on plain bytes and text: table-driven CRC-16, Base64 wrappers around a shared
 * codec, the library's folder and a backward text search, along with constant strings. Both CRC
 * entry points share two 256-entry tables, which a singleton fills on first use, and the chain
 * version feeds each block through the flat one, so the running value in the caller's crc carries
 * over from block to block. The functions keep no state between calls apart from those tables.
 */
#include "commkit/core/cm_util.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <system_error>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"
#include "common/encoding/encoding.h"
#include "platform/module.h"

const CCmString g_strCmDefaultUserAgent("halvix");
const CCmString g_strCmAuthBasic("Basic");
const CCmString g_strCmAuthDigest("Digest");
const CCmString g_strCmAuthNtlm("NTLM");
const CCmString g_strCmProxyDirect("DIRECT");
const CCmString g_strCmProxyProxy("PROXY");
const CCmString g_strCmProxySocks("SOCKS");
const CCmString g_strCmProxyAny("ANY");
const CCmString g_strCmConfigFileName("sarnet.cfg");
const CCmString g_strCmDefaultCipherList(
    "HIGH:MEDIUM:!DH!DSS:!MD5:!DSS:!aNULL:!eNULL:!ADH:!LOW:!3DES:!EXP:!PSK:!SRP:!DSS:!RC4:!SEED");

// ----------------------------------------------------------------- CRC-16

namespace {

// The 16-bit table entry for each index is split into its low and high byte, so that a step works
// on single bytes.
unsigned char g_crcLow[256];
unsigned char g_crcHigh[256];

// Fills the tables when made; a singleton of the clean-up list.
class CCmCRCTableInitializer {
 public:
  CCmCRCTableInitializer() { GenerateCRCTable(); }
};

inline bool EnsureCrcTables() {
  return CCmSingletonT<CCmCRCTableInitializer>::Instance() != nullptr;
}

// Byte-wise form of crc = (crc >> 8) ^ table[(crc ^ b) & 0xff]. The old hi must go into lo before
// hi is overwritten. From crc 0, the byte 1 selects entry 0xC0C1, giving lo 0xC1 and hi 0xC0.
inline void CrcStep(unsigned char& lo, unsigned char& hi, unsigned char b) {
  const unsigned char i = lo ^ b;
  lo = g_crcLow[i] ^ hi;
  hi = g_crcHigh[i];
}

}  // namespace

void GenerateCRCTable() {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned t = i;
    // 0xA001 is 0x8005 with its bits reversed, matching the shift towards the low end.
    for (int bit = 0; bit < 8; ++bit) t = (t & 1) ? (t >> 1) ^ 0xA001u : t >> 1;
    g_crcLow[i] = static_cast<unsigned char>(t & 0xff);
    g_crcHigh[i] = static_cast<unsigned char>(t >> 8);
  }
}

uint16_t CalcCRC16(uint16_t& crc, const unsigned char* data, uint32_t length) {
  const unsigned char* pData = data;
  CM_ASSERTE_RETURN(pData, 0);
  // Without the singleton the tables cannot be relied on, so the caller's crc stays as it was.
  if (!EnsureCrcTables()) return crc;
  unsigned char lo = static_cast<unsigned char>(crc & 0xff);
  unsigned char hi = static_cast<unsigned char>(crc >> 8);
  for (uint32_t i = 0; i < length; ++i) CrcStep(lo, hi, pData[i]);
  crc = static_cast<uint16_t>(lo | (hi << 8));
  return crc;
}

uint16_t CalcCRC16_m(uint16_t& crc, CCmMessageBlock& block, uint32_t length) {
  uint32_t remaining = length;
  for (CCmMessageBlock* mb = &block; mb && remaining > 0; mb = mb->GetNext()) {
    const unsigned char* pData = reinterpret_cast<const unsigned char*>(mb->GetTopLevelReadPtr());
    if (!pData) {
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pData");
      // A block without data uses up none of the remaining length.
      continue;
    }
    // A block with 65540 readable bytes therefore contributes only its first 4, and one with
    // exactly 65536 contributes none.
    const uint32_t blockLength = mb->GetTopLevelLength() & 0xffffu;
    const uint32_t n = blockLength < remaining ? blockLength : remaining;
    CalcCRC16(crc, pData, n);
    remaining -= n;
  }
  return crc;
}

// ----------------------------------------------------------------- Base64

// The standard codec of common/encoding, in its unbroken and lenient forms.

void CM_Base64Encode(const char* data, unsigned int length, CCmString& out) {
  if (!data || length == 0) {
    out.clear();
    return;
  }
  const dvo::Base64Codec& codec = dvo::Base64Codec::standard();
  out.resize(codec.encodedSize(length));
  codec.encodeTo(reinterpret_cast<const std::uint8_t*>(data), length, out.data());
}

void CM_Base64Decode(const char* text, CCmString& out) {
  out.clear();
  if (!text) return;
  while (*text == ' ' || *text == '\t') ++text;
  // Sized to an upper bound first, because the codec writes straight into the string; the second
  // resize cuts it to the bytes really decoded.
  out.resize(dvo::Base64Codec::leadingDecodeBound(std::strlen(text)));
  const std::size_t n = dvo::Base64Codec::standard().decodeLeading(text, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
}

// ----------------------------------------------------------------- the rest

CCmString GetModuelPath() {
  std::error_code ec;
  // This function's own address identifies the module, so the result follows the binary this code
  // is linked into.
  const std::filesystem::path folder =
      platform::module::module_folder_of(reinterpret_cast<const void*>(&GetModuelPath), ec);
  if (ec || folder.empty()) {
    CM_ERROR_TRACE("::GetModuelPath failed, errno = " << (ec ? ec.value() : 0));
    return CCmString();
  }
  CCmString path(folder.string());
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

const char* CM_strcaserstr(const char* text, const char* pattern) {
  if (!text || !pattern || !*text || !*pattern) return nullptr;
  const size_t textLength = std::strlen(text);
  const size_t patternLength = std::strlen(pattern);
  // Also keeps the unsigned subtraction below from wrapping.
  if (patternLength > textLength) return nullptr;
  // The test decrements before the body runs, so i can reach 0 without wrapping. For a text of 5
  // and a pattern of 2 characters it takes 3, 2, 1, 0, and the first hit is the last occurrence.
  for (size_t i = textLength - patternLength + 1; i-- > 0;) {
    if (strncasecmp(text + i, pattern, patternLength) == 0) return text + i;
  }
  return nullptr;
}
