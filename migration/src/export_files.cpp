/*
 * Makes the key text of a run and writes the collected document and photos as enciphered files
 * into a freshly made folder. exportDataSource drives the writing: it empties the folder, writes
 * the document, then the photos. Both kinds of content pass through encryptData and then
 * exportEncryptedDataToFile, so the export folder receives sealed bytes only. The first failure
 * ends the export with false, and files written before it are not removed here.
 */
#include "migration/src/export_files.h"

#include <cjose/base64.h>
#include <cjose/jwk.h>
#include <cjose/util.h>

#include <algorithm>
#include <set>

#include "common/encoding/secure_string.h"
#include "hostlibs/tbm_core_utils/tbm_core_utils.h"
#include "migration/src/data_collection.h"
#include "migration/src/ipc/log.h"
#include "platform/private_file.h"

namespace migration {

// The GCM tag covers these bytes too, so the deciphering side must pass the same 16 in the same
// order; after a change on one side alone, no file opens.
const std::vector<std::uint8_t> kCipherBinding = {0x50, 0x32, 0x4f, 0x2d, 0x6d, 0x69, 0x67, 0x72,
                                                  0x61, 0x74, 0x69, 0x6f, 0x6e, 0x2d, 0x76, 0x31};

namespace {

std::string join(const std::string& folder, const std::string& name) {
  const std::string separator = TBMCoreUtils::FileUtils::FileSeparator();
  return TBMCoreUtils::endsWith(folder, separator) ? folder + name : folder + separator + name;
}

// The export name of a photo: its file name up to the last '.', then ".dat".
std::string exportName(const std::string& photoPath) {
  const std::string name = TBMCoreUtils::FileUtils::getFileName(photoPath);
  // Earlier dots stay, and a name without a dot just gains the ending: "a.b.png" gives "a.b.dat"
  // and "photo" gives "photo.dat".
  const auto dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ".dat";
}

}  // namespace

std::string generateAES256EncrytionKey() {
  cjose_err err{};
  cjose_jwk_t* jwk = cjose_jwk_create_oct_random(256, &err);
  if (!jwk) {
    MIGRATION_LOG(DVOLOG_ERROR, "Cjose generate random AES-256-GCM key error: " << (err.message ? err.message : ""));
    return {};
  }
  std::string result;
  // The pointer leads into memory owned by jwk, so jwk must not be released before the encoding
  // below is done.
  const auto* keyData = static_cast<const std::uint8_t*>(cjose_jwk_get_keydata(jwk, &err));
  if (!keyData) {
    MIGRATION_LOG(DVOLOG_ERROR, "Cjose get keydata error: " << (err.message ? err.message : ""));
  } else if (const std::size_t bits = cjose_jwk_get_keysize(jwk, &err); bits != 256) {
    MIGRATION_LOG(DVOLOG_ERROR, "Cjose get keysize error: " << (err.message ? err.message : ""));
  } else {
    char* text = nullptr;
    std::size_t length = 0;
    if (!cjose_base64_encode(keyData, bits / 8, &text, &length, &err) || !text) {
      MIGRATION_LOG(DVOLOG_ERROR, "Cjose base64url encode error: " << (err.message ? err.message : ""));
    } else {
      result.assign(text, length);
      // This buffer holds the key in readable form, so it is wiped before it goes back through the
      // deallocator that matches cjose's own allocation.
      dvo::secureWipe(text, length);
      cjose_get_dealloc()(text);
    }
  }
  cjose_jwk_release(jwk);
  return result;
}

std::string getExportDirectory() {
  const std::string temp = TBMCoreUtils::toString(TBMCoreUtils::FileUtils::getUserTempDirectory());
  // Joining an empty base would give a folder directly under the root separator, which
  // exportDataSource would then remove and make anew.
  if (temp.empty()) return {};
  return join(temp, kExportFolderName);
}

bool exportDataSource(const std::shared_ptr<DataSource>& source, const std::string& folder, const std::string& key) {
  if (!source || folder.empty()) return false;
  if (!TBMCoreUtils::FileUtils::removeDirectory(folder) || !TBMCoreUtils::FileUtils::createDirectory(folder)) {
    MIGRATION_LOG(DVOLOG_ERROR, "failed to create export directory");
    return false;
  }
  if (!exportXmlContent(source->xmlContent, folder, key)) {
    MIGRATION_LOG(DVOLOG_ERROR, "failed to save xml content");
    return false;
  }
  return exportAvatarFiles(source->avatarFiles, folder, key);
}

bool exportXmlContent(const std::string& xml, const std::string& folder, const std::string& key) {
  std::vector<std::uint8_t> sealed;
  if (!encryptData(xml.data(), xml.size(), sealed, key)) {
    MIGRATION_LOG(DVOLOG_ERROR, "Fail to encrypt xml content");
    return false;
  }
  return exportEncryptedDataToFile(std::move(sealed), join(folder, kDocumentFileName));
}

bool exportAvatarFiles(const std::vector<std::string>& avatarFiles, const std::string& folder,
                       const std::string& key) {
  std::vector<std::string> paths = avatarFiles;
  if (paths.size() > 1) {
    // Equal paths must be adjacent for unique to drop them; otherwise a photo shared by two
    // contacts would be logged below as a name clash. The order also decides which photo wins a
    // shared name.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }
  // The document's name counts as taken from the start, so "migration.png" is skipped. Likewise
  // "/a/x.png" and "/b/x.jpg" both map to "x.dat", and the second is skipped.
  std::set<std::string> taken = {kDocumentFileName};
  for (const std::string& path : paths) {
    const std::string name = exportName(path);
    if (!taken.insert(name).second) {
      MIGRATION_LOG(DVOLOG_WARNING, "Skipped avatar file " << path << ": its export name " << name
                                                           << " is taken in this export");
      continue;
    }
    std::vector<std::uint8_t> bytes;
    if (!TBMCoreUtils::FileUtils::getAllBytesFromFile(path, bytes)) {
      MIGRATION_LOG(DVOLOG_ERROR, "Fail to get data from avatar file: " << path);
      return false;
    }
    const std::string target = join(folder, name);
    std::vector<std::uint8_t> sealed;
    if (!encryptData(bytes.data(), bytes.size(), sealed, key)) {
      MIGRATION_LOG(DVOLOG_ERROR, "Fail to encrypt avatar file: " << path);
      return false;
    }
    if (!exportEncryptedDataToFile(std::move(sealed), target)) {
      MIGRATION_LOG(DVOLOG_ERROR, "Fail to export avatar file: " << target);
      return false;
    }
  }
  return true;
}

bool encryptData(const void* data, std::size_t size, std::vector<std::uint8_t>& out, const std::string& key) {
  // The key is passed on as Base64 text, not decoded here.
  const dvo::SecureString keyText(key);
  const dvo::SecureString plain(data, size);
  if (!TBMCoreUtils::EncryptionUtils::encryptAES256(kCipherContext, keyText, kCipherBinding, plain, out)) {
    MIGRATION_LOG(DVOLOG_ERROR, "Fail to encrypt origin data.");
    return false;
  }
  return true;
}

bool exportEncryptedDataToFile(std::vector<std::uint8_t> bytes, std::string path) {
  std::error_code ec;
  // Made by this user with 0600, never through a link or into another's file.
  auto file = platform::PrivateFile::create(path, ec);
  if (!file) {
    MIGRATION_LOG(DVOLOG_ERROR, "fail to open file " << path);
    return false;
  }
  if (!file->write_at(0, bytes.data(), bytes.size(), ec)) {
    MIGRATION_LOG(DVOLOG_ERROR, "fail to write data");
    return false;
  }
  return true;
}

}  // namespace migration
