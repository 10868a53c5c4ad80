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

// Stateless and safe to use from any thread.
class Base64Codec {
 public:
  explicit Base64Codec(const Encoding& encoding) : encoding_(encoding) {}
  static const Base64Codec& standard();
  static const Base64Codec& url();

  std::string encode(const void* data, std::size_t length, bool insertLineBreaks) const;
  // Appends the decoded bytes to `out` (which callers pass empty); returns one of
  // the results above. On -2 or -3 from the group step, `out` is emptied.
  int decode(const std::string& text, std::vector<std::uint8_t>& out) const;

 private:
  const Encoding& encoding_;
};

std::string base64Encode(const void* data, std::size_t length, bool insertLineBreaks);
int base64Decode(const std::string& text, std::vector<std::uint8_t>& out);

}  // namespace dvo

#endif  // COMMON_ENCODING_ENCODING_H_
