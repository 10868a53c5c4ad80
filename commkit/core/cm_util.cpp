#include "commkit/core/cm_util.h"

#include <strings.h>

#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <system_error>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"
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

inline void CrcStep(unsigned char& lo, unsigned char& hi, unsigned char b) {
  const unsigned char i = lo ^ b;
  lo = g_crcLow[i] ^ hi;
  hi = g_crcHigh[i];
}

}  // namespace

void GenerateCRCTable() {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned t = i;
    for (int bit = 0; bit < 8; ++bit) t = (t & 1) ? (t >> 1) ^ 0xA001u : t >> 1;
    g_crcLow[i] = static_cast<unsigned char>(t & 0xff);
    g_crcHigh[i] = static_cast<unsigned char>(t >> 8);
  }
}

uint16_t CalcCRC16(uint16_t& crc, const unsigned char* data, uint32_t length) {
  const unsigned char* pData = data;
  CM_ASSERTE_RETURN(pData, 0);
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
      continue;
    }
    const uint32_t blockLength = mb->GetTopLevelLength() & 0xffffu;
    const uint32_t n = blockLength < remaining ? blockLength : remaining;
    CalcCRC16(crc, pData, n);
    remaining -= n;
  }
  return crc;
}

// ----------------------------------------------------------------- Base64

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static_assert(std::endian::native == std::endian::little, "the pair table is laid out for little-endian stores");

// Two characters per 12 bits, so the encoder emits two at a time; the first
// character sits in the low byte.
constexpr std::array<uint16_t, 4096> MakeEncodePairs() {
  std::array<uint16_t, 4096> pairs{};
  for (unsigned i = 0; i < 4096; ++i) {
    const unsigned c0 = static_cast<unsigned char>(kAlphabet[i >> 6]);
    const unsigned c1 = static_cast<unsigned char>(kAlphabet[i & 63]);
    pairs[i] = static_cast<uint16_t>(c0 | (c1 << 8));
  }
  return pairs;
}
constexpr std::array<uint16_t, 4096> kEncodePairs = MakeEncodePairs();

// 0..63 for alphabet characters, 0xff for everything else.
constexpr std::array<unsigned char, 256> MakeDecodeTable() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = 0xff;
  for (unsigned i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return table;
}
constexpr std::array<unsigned char, 256> kDecode = MakeDecodeTable();

}  // namespace

void CM_Base64Encode(const char* data, unsigned int length, CCmString& out) {
  const size_t outLength = (static_cast<size_t>(length) + 2) / 3 * 4;
  out.resize(outLength);
  if (!data || length == 0) {
    out.clear();
    return;
  }
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  char* o = out.data();
  size_t i = 0;
  const size_t whole = length - length % 3;
  for (; i < whole; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, &kEncodePairs[v >> 12], 2);
    std::memcpy(o + 2, &kEncodePairs[v & 0xfff], 2);
    o += 4;
  }
  const size_t rest = length - whole;
  if (rest == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

void CM_Base64Decode(const char* text, CCmString& out) {
  out.clear();
  if (!text) return;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  while (*in == ' ' || *in == '\t') ++in;
  // An upper bound of the output, plus room for the 4-byte stores below.
  const size_t bound = std::strlen(reinterpret_cast<const char*>(in)) / 4 * 3 + 4;
  out.resize(bound);
  unsigned char* const begin = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* o = begin;

  // Whole groups of four alphabet characters. A character outside the
  // alphabet (the terminating zero included) maps to 0xff and ends the loop
  // before anything of its group is used.
  while (true) {
    const uint32_t a = kDecode[in[0]];
    if (a & 0x80) break;
    const uint32_t b = kDecode[in[1]];
    if (b & 0x80) break;
    const uint32_t c = kDecode[in[2]];
    if (c & 0x80) break;
    const uint32_t d = kDecode[in[3]];
    if (d & 0x80) break;
    const uint32_t v = (a << 26) | (b << 20) | (c << 14) | (d << 8);
    const uint32_t bytes = __builtin_bswap32(v);  // the three bytes first in memory
    std::memcpy(o, &bytes, 4);
    o += 3;
    in += 4;
  }
  // The final group: 0 to 3 alphabet characters.
  size_t rest = 0;
  while (rest < 3 && !(kDecode[in[rest]] & 0x80)) ++rest;
  if (rest == 2) {
    const uint32_t v = (uint32_t{kDecode[in[0]]} << 18) | (uint32_t{kDecode[in[1]]} << 12);
    *o++ = static_cast<unsigned char>(v >> 16);
  } else if (rest == 3) {
    const uint32_t v =
        (uint32_t{kDecode[in[0]]} << 18) | (uint32_t{kDecode[in[1]]} << 12) | (uint32_t{kDecode[in[2]]} << 6);
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
  }
  // A lone final character carries no whole byte and gives nothing.
  out.resize(static_cast<size_t>(o - begin));
}

// ----------------------------------------------------------------- the rest

CCmString GetModuelPath() {
  std::error_code ec;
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
  if (patternLength > textLength) return nullptr;
  for (size_t i = textLength - patternLength + 1; i-- > 0;) {
    if (strncasecmp(text + i, pattern, patternLength) == 0) return text + i;
  }
  return nullptr;
}
