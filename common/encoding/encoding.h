// Base64 in two variants behind one description, and the codec over them.
//
// The standard variant pads with "="; the URL-safe one writes each padding
// character escaped as "%3D". The codec can break lines ("\r\n" every 72
// characters) and decodes strictly: misplaced padding or line breaks, foreign
// characters and incomplete groups are refused.
#ifndef COMMON_ENCODING_ENCODING_H_
#define COMMON_ENCODING_ENCODING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dvo {

class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual const std::string& getEncodingTable() const = 0;
  virtual const std::uint8_t* getDecodingTable() const = 0;  // 256 entries, 255 = not in the alphabet
  virtual const std::string& getPadding() const = 0;
  virtual const std::string& getPlainPadding() const = 0;
  virtual bool isPaddingEscaped() const = 0;
};

class Base64Encoding : public Encoding {
 public:
  static const Base64Encoding& instance();
  const std::string& getEncodingTable() const override;
  const std::uint8_t* getDecodingTable() const override;
  const std::string& getPadding() const override;
  const std::string& getPlainPadding() const override;
  bool isPaddingEscaped() const override { return false; }

 private:
  Base64Encoding();
  std::uint8_t decoding_[256];
};

class Base64urlEncoding : public Encoding {
 public:
  static const Base64urlEncoding& instance();
  const std::string& getEncodingTable() const override;
  const std::uint8_t* getDecodingTable() const override;
  const std::string& getPadding() const override;
  const std::string& getPlainPadding() const override;
  bool isPaddingEscaped() const override { return true; }

 private:
  Base64urlEncoding();
  std::uint8_t decoding_[256];
};

// Decode results.
inline constexpr int kDecodeOk = 0;
inline constexpr int kDecodeEmpty = -1;
inline constexpr int kDecodeMalformed = -2;
inline constexpr int kDecodeIncomplete = -3;

// Immutable once made, and safe to use from any thread.
class Base64Codec {
 public:
  explicit Base64Codec(const Encoding& encoding);
  static const Base64Codec& standard();
  static const Base64Codec& url();

  std::string encode(const void* data, std::size_t length, bool insertLineBreaks) const;
  // Appends the decoded bytes to `out` (which callers pass empty); returns one of
  // the results above. On -2 or -3 from the group step, `out` is emptied.
  int decode(const std::string& text, std::vector<std::uint8_t>& out) const;

  // `encode` without line breaks, into a buffer of the caller's: writes
  // exactly encodedSize(length) characters (padding included) to `out`.
  std::size_t encodedSize(std::size_t length) const;
  void encodeTo(const std::uint8_t* data, std::size_t length, char* out) const;

  // The lenient reading: decodes the alphabet characters at the start of the
  // zero-terminated `text`, up to the first character outside the alphabet
  // (padding, a line break, the terminator), with no other check. A final
  // group of two characters gives one byte, of three two bytes, of one
  // nothing. `out` must hold leadingDecodeBound(strlen(text)) bytes (a little
  // more than the result: whole groups are stored four bytes at a time).
  // Returns the number of bytes decoded.
  static std::size_t leadingDecodeBound(std::size_t textLength) { return textLength / 4 * 3 + 4; }
  std::size_t decodeLeading(const char* text, std::uint8_t* out) const;

 private:
  const Encoding& encoding_;
  // Two characters per 12 bits of input, the first in the low byte.
  std::uint16_t encodePairs_[4096];
  // 0..63 for the alphabet's characters, 255 for every other (padding too).
  std::uint8_t alphabetValues_[256];
};

std::string base64Encode(const void* data, std::size_t length, bool insertLineBreaks);
int base64Decode(const std::string& text, std::vector<std::uint8_t>& out);

}  // namespace dvo

#endif  // COMMON_ENCODING_ENCODING_H_
