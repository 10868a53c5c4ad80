/*
 * Turns bytes into Base64 text and back. Each encoding supplies an alphabet and its inverse table,
 * from which a codec derives its lookup arrays once and then only reads them. Encoding without
 * line breaks goes through encodedSize and encodeTo, while the broken form is built a character at
 * a time. decode checks padding, line layout and length before it turns groups into bytes;
 * decodeLeading skips those checks and stops at the first foreign character.
 */
#include "common/encoding/encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dvo {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the pair table and the group stores are laid out for little-endian");

const std::string kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const std::string kPlainPadding = "=";
const std::string kEscapedPadding = "%3D";
const std::string kLineBreak = "\r\n";
// Eighteen groups of four, or 54 input bytes, so a break never splits a group.
constexpr std::size_t kLineLength = 72;

// Fills all 256 entries with 255 first, so any byte of a text can be looked up directly. "=" then
// reads as 0, which lets decode run a padded group through the same arithmetic as a full one and
// drop the surplus bytes afterwards.
void build_table(const std::string& alphabet, std::uint8_t* table) {
  std::memset(table, 255, 256);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  table[static_cast<unsigned char>('=')] = 0;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

}  // namespace

Base64Encoding::Base64Encoding() { build_table(kStandardAlphabet, decoding_); }
const Base64Encoding& Base64Encoding::instance() {
  static const Base64Encoding e;
  return e;
}
const std::string& Base64Encoding::getEncodingTable() const { return kStandardAlphabet; }
const std::uint8_t* Base64Encoding::getDecodingTable() const { return decoding_; }
const std::string& Base64Encoding::getPadding() const { return kPlainPadding; }
const std::string& Base64Encoding::getPlainPadding() const { return kPlainPadding; }

Base64urlEncoding::Base64urlEncoding() { build_table(kUrlAlphabet, decoding_); }
const Base64urlEncoding& Base64urlEncoding::instance() {
  static const Base64urlEncoding e;
  return e;
}
const std::string& Base64urlEncoding::getEncodingTable() const { return kUrlAlphabet; }
const std::uint8_t* Base64urlEncoding::getDecodingTable() const { return decoding_; }
const std::string& Base64urlEncoding::getPadding() const { return kEscapedPadding; }
const std::string& Base64urlEncoding::getPlainPadding() const { return kPlainPadding; }

// The encoding is kept by reference and must outlive the codec. Each index holds two 6-bit values,
// and the first character goes in the low byte so that a little-endian store puts it first in
// memory: 0x414 is 16 and 20, stored as "QU".
Base64Codec::Base64Codec(const Encoding& encoding) : encoding_(encoding) {
  const std::string& alphabet = encoding.getEncodingTable();
  for (unsigned i = 0; i < 4096; ++i) {
    const unsigned first = static_cast<unsigned char>(alphabet[i >> 6]);
    const unsigned second = static_cast<unsigned char>(alphabet[i & 63]);
    encodePairs_[i] = static_cast<std::uint16_t>(first | (second << 8));
  }
  // The encoding's own table, but for the plain padding, which the group
  // step reads as 0 and the lenient reading stops at.
  std::memcpy(alphabetValues_, encoding.getDecodingTable(), sizeof(alphabetValues_));
  alphabetValues_[static_cast<unsigned char>(encoding.getPlainPadding()[0])] = 255;
}

const Base64Codec& Base64Codec::standard() {
  static const Base64Codec c(Base64Encoding::instance());
  return c;
}
const Base64Codec& Base64Codec::url() {
  static const Base64Codec c(Base64urlEncoding::instance());
  return c;
}

std::string Base64Codec::encode(const void* data, std::size_t length, bool insertLineBreaks) const {
  if (data == nullptr || length == 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(data);
  if (!insertLineBreaks) {
    std::string out(encodedSize(length), '\0');
    encodeTo(b, length, out.data());
    return out;
  }
  const std::string& alphabet = encoding_.getEncodingTable();
  std::string out;
  // Four characters per started group and two per 54-byte line; the spare 8 cover the four extra
  // characters that two escaped paddings take.
  out.reserve((length + 2) / 3 * 4 + length / 54 * 2 + 8);
  std::size_t full_chars = 0;
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    out += alphabet[b[i] >> 2];
    out += alphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
    out += alphabet[((b[i + 1] & 15) << 2) | (b[i + 2] >> 6)];
    out += alphabet[b[i + 2] & 63];
    full_chars += 4;
    // Input that ends on a full line still gets its break: 54 bytes give 72 characters plus two.
    if (insertLineBreaks && full_chars % kLineLength == 0) out += kLineBreak;
  }
  if (length - i == 1) {
    out += alphabet[b[i] >> 2];
    out += alphabet[(b[i] & 3) << 4];
  } else if (length - i == 2) {
    out += alphabet[b[i] >> 2];
    out += alphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
    out += alphabet[(b[i + 1] & 15) << 2];
  }
  // Line breaks are left out of the count, so m is the size of the unfinished group: 55 bytes give
  // 76 characters with one break, m = 2 and two paddings.
  const std::size_t k = count_of(out, kLineBreak);
  const std::size_t m = (out.size() - 2 * k) % 4;
  for (std::size_t p = 0; p < (4 - m) % 4; ++p) out += encoding_.getPadding();
  return out;
}

// The checks on padding, layout and length return before `out` is touched; the group loop clears
// it when it fails. "/w===" has r = 2 and needs two paddings, so one surplus is erased, the group
// gives FF 00 00 and the last two bytes are dropped.
int Base64Codec::decode(const std::string& text, std::vector<std::uint8_t>& out) const {
  if (text.empty()) return kDecodeEmpty;
  const std::string& pad = encoding_.getPadding();

  // Padding units: after the first one only more padding or line breaks may follow.
  std::size_t pad_count = 0;
  const std::size_t first_pad = text.find(pad);
  if (first_pad != std::string::npos) {
    pad_count = 1;
    std::size_t pos = first_pad + pad.size();
    while (pos < text.size()) {
      if (text.compare(pos, pad.size(), pad) == 0) {
        ++pad_count;
        pos += pad.size();
      } else if (text.compare(pos, kLineBreak.size(), kLineBreak) == 0) {
        pos += kLineBreak.size();
      } else {
        return kDecodeMalformed;
      }
    }
  }

  // Line layout: every line as long as the first, each followed by a line break,
  // unless padding covers the position.
  const std::size_t first_break = text.find(kLineBreak);
  if (first_break != std::string::npos) {
    const std::size_t line = first_break;
    // Jumps from one expected break to the next. A last line no longer than the first ends the
    // loop, while a longer one puts an ordinary character at pos and is refused.
    for (std::size_t pos = line; pos < text.size(); pos += line + kLineBreak.size()) {
      if (text.compare(pos, kLineBreak.size(), kLineBreak) == 0) continue;
      if (first_pad != std::string::npos && pos >= first_pad) continue;
      return kDecodeMalformed;
    }
  }

  const std::size_t k = count_of(text, kLineBreak);
  const std::size_t r = (text.size() - pad_count * pad.size() - 2 * k) % 4;
  // One leftover character carries 6 bits, less than a byte. Two need two paddings and three need
  // one.
  if (r == 1) return kDecodeMalformed;
  const std::size_t need = (4 - r) % 4;
  if (pad_count < need) return kDecodeMalformed;

  std::string copy = text;
  for (std::size_t extra = pad_count - need; extra > 0; --extra) {
    const std::size_t pos = copy.rfind(pad);
    copy.erase(pos, pad.size());
  }
  // The decoding table knows only the plain "=", so escaped units are swapped for it: "_w%3D%3D"
  // loses its last six characters and becomes "_w==", a whole group of four.
  if (need > 0 && encoding_.isPaddingEscaped()) {
    copy.erase(copy.size() - std::min(copy.size(), need * pad.size()));
    for (std::size_t p = 0; p < need; ++p) copy += encoding_.getPlainPadding();
  }
  for (std::size_t pos = copy.find(kLineBreak); pos != std::string::npos; pos = copy.find(kLineBreak, pos)) {
    copy.erase(pos, kLineBreak.size());
  }

  const std::uint8_t* table = encoding_.getDecodingTable();
  for (std::size_t i = 0; i < copy.size(); i += 4) {
    if (copy.size() - i < 4) {
      out.clear();
      return kDecodeIncomplete;
    }
    std::uint8_t c[4];
    for (int j = 0; j < 4; ++j) {
      c[j] = table[static_cast<unsigned char>(copy[i + j])];
      if (c[j] == 255) {
        out.clear();
        return kDecodeMalformed;
      }
    }
    out.push_back(static_cast<std::uint8_t>((c[0] << 2) | (c[1] >> 4)));
    out.push_back(static_cast<std::uint8_t>(((c[1] << 4) | (c[2] >> 2)) & 255));
    out.push_back(static_cast<std::uint8_t>(((c[2] << 6) | c[3]) & 255));
  }
  for (std::size_t p = 0; p < need && !out.empty(); ++p) out.pop_back();
  return kDecodeOk;
}

// A rest of one byte gives two characters and two paddings, a rest of two gives three and one. One
// byte thus takes 4 characters with "=" but 8 with "%3D".
std::size_t Base64Codec::encodedSize(std::size_t length) const {
  const std::size_t rest = length % 3;
  return length / 3 * 4 + (rest == 0 ? 0 : rest + 1 + (3 - rest) * encoding_.getPadding().size());
}

// Each three bytes form a 24-bit number whose halves index the pair table: "ABC" is 0x414243, so
// 0x414 gives "QU" and 0x243 gives "JD". No terminator is written.
void Base64Codec::encodeTo(const std::uint8_t* data, std::size_t length, char* out) const {
  const std::string& alphabet = encoding_.getEncodingTable();
  const std::size_t whole = length - length % 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    std::memcpy(out, &encodePairs_[v >> 12], 2);
    std::memcpy(out + 2, &encodePairs_[v & 0xfff], 2);
    out += 4;
  }
  const std::size_t rest = length - whole;
  if (rest == 0) return;
  const std::uint32_t v = (std::uint32_t{data[whole]} << 16) | (rest == 2 ? std::uint32_t{data[whole + 1]} << 8 : 0);
  *out++ = alphabet[(v >> 18) & 63];
  *out++ = alphabet[(v >> 12) & 63];
  if (rest == 2) *out++ = alphabet[(v >> 6) & 63];
  const std::string& pad = encoding_.getPadding();
  for (std::size_t p = rest; p < 3; ++p) out = std::copy(pad.begin(), pad.end(), out);
}

std::size_t Base64Codec::decodeLeading(const char* text, std::uint8_t* out) const {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  std::uint8_t* const begin = out;
  // Whole groups. A character outside the alphabet (the terminator included)
  // ends the loop before anything of its group is used or read past it.
  while (true) {
    const std::uint32_t a = alphabetValues_[in[0]];
    if (a & 0x80) break;
    const std::uint32_t b = alphabetValues_[in[1]];
    if (b & 0x80) break;
    const std::uint32_t c = alphabetValues_[in[2]];
    if (c & 0x80) break;
    const std::uint32_t d = alphabetValues_[in[3]];
    if (d & 0x80) break;
    // The 24 bits sit in the top three bytes, and the swap puts them first in memory. The fourth
    // byte stored is zero and the next group overwrites it, which is why `out` needs room beyond
    // the result.
    const std::uint32_t bytes = __builtin_bswap32((a << 26) | (b << 20) | (c << 14) | (d << 8));  // three bytes first
    std::memcpy(out, &bytes, 4);
    out += 3;
    in += 4;
  }
  // The final group: 0 to 3 alphabet characters; a lone one carries no whole byte.
  std::size_t rest = 0;
  while (rest < 3 && !(alphabetValues_[in[rest]] & 0x80)) ++rest;
  // Two characters hold 12 bits and three hold 18; the bits beyond whole bytes are dropped
  // unchecked. "YmE" gives v = 0x626100, hence 0x62 and 0x61.
  if (rest >= 2) {
    const std::uint32_t v = (std::uint32_t{alphabetValues_[in[0]]} << 18) |
                            (std::uint32_t{alphabetValues_[in[1]]} << 12) |
                            (rest == 3 ? std::uint32_t{alphabetValues_[in[2]]} << 6 : 0);
    *out++ = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) *out++ = static_cast<std::uint8_t>(v >> 8);
  }
  return static_cast<std::size_t>(out - begin);
}

std::string base64Encode(const void* data, std::size_t length, bool insertLineBreaks) {
  return Base64Codec::standard().encode(data, length, insertLineBreaks);
}

int base64Decode(const std::string& text, std::vector<std::uint8_t>& out) {
  return Base64Codec::standard().decode(text, out);
}

}  // namespace dvo
