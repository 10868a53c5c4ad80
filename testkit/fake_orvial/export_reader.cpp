/*
 * Turns the data key text into raw key bytes, then walks the folder once, deciphering each ".dat"
 * file whole in memory before anything is written or parsed. The first failure ends the walk, so
 * plain files written for earlier entries stay in the output folder. The walk follows directory
 * order, which is unspecified, so which bad file gets reported can differ between runs.
 */
#include "testkit/fake_orvial/export_reader.h"

#include <expat.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fake_orvial {
namespace {

constexpr char kContext[] = "P2OEXPORT001";
constexpr std::uint8_t kBinding[16] = {0x50, 0x32, 0x4f, 0x2d, 0x6d, 0x69, 0x67, 0x72,
                                       0x61, 0x74, 0x69, 0x6f, 0x6e, 0x2d, 0x76, 0x31};

bool decodeKey(const std::string& text, std::vector<std::uint8_t>& key) {
  // 32 bytes make 44 Base64 characters with a single '=' at the end, so two '=' (31 bytes) or none
  // (33 bytes) are refused.
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return false;
  std::vector<std::uint8_t> out(33);
  // EVP_DecodeBlock counts the padding as output: 44 / 4 * 3 = 33, the last byte being a filler
  // zero that the resize drops.
  if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return false;
  out.resize(32);
  key = std::move(out);
  return true;
}

// The 28 bytes are nonce plus tag. A file of 100 bytes has 72 of ciphertext at offset 12 and its
// tag at offset 84. On false, `plain` may hold bytes whose tag was not confirmed, so the caller
// must not use them.
bool openSealed(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& sealed,
                std::vector<std::uint8_t>& plain) {
  if (sealed.size() < 28) return false;
  const std::size_t length = sealed.size() - 28;
  plain.assign(length + 16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n = 0;
  int total = 0;
  // An update with a null output feeds associated data. GCM joins the two pieces, so their order
  // counts. The length 12 leaves out the terminating zero of the context text.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kContext), 12) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, kBinding, 16) == 1;
  if (ok && length > 0) {
    ok = EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data() + 12, static_cast<int>(length)) == 1;
    total = n;
  }
  // The tag has to be set before the final call, which is where a changed file, a wrong key or
  // other associated data shows up.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                 const_cast<std::uint8_t*>(sealed.data() + 12 + length)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + total, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(length);
  return ok;
}

// No handlers are set, so this tests well-formedness alone. XML_TRUE marks the end of the input,
// which makes a cut-off or empty document fail.
bool parses(const std::vector<std::uint8_t>& document) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  const bool ok = XML_Parse(parser, reinterpret_cast<const char*>(document.data()),
                            static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

}  // namespace

bool readExport(const std::string& keyText, const std::string& folder, const std::string& plainFolder,
                std::string& error) {
  namespace fs = std::filesystem;
  std::vector<std::uint8_t> key;
  if (!decodeKey(keyText, key)) {
    error = "the data key is not 32 bytes in standard Base64";
    return false;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is refused too.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    error = "the export folder is missing";
    return false;
  }
  bool haveDocument = false;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path path = entry.path();
    if (!entry.is_regular_file() || path.extension() != ".dat") continue;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> plain;
    // A file that cannot be opened reads as zero bytes and fails here as well, being shorter than
    // 28.
    if (!openSealed(key, sealed, plain)) {
      error = "does not decipher: " + path.filename().string();
      return false;
    }
    if (!plainFolder.empty()) {
      std::ofstream out(fs::path(plainFolder) / path.filename(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    }
    if (path.filename() == "migration.dat") {
      haveDocument = true;
      if (!parses(plain)) {
        error = "the document does not parse";
        return false;
      }
    }
  }
  // If the folder cannot be opened, the iterator equals its end and the loop is skipped. Testing
  // this first keeps that from being reported as a missing document.
  if (ec) {
    error = "the export folder cannot be read";
    return false;
  }
  if (!haveDocument) {
    error = "no migration.dat";
    return false;
  }
  return true;
}

}  // namespace fake_orvial
