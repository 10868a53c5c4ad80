// The data key of a run and the enciphered export files that the team-
// messaging client reads with it.
//
// The export folder is "p2o_migration" in the user's private runtime folder
// (never a shared temporary folder, where a planted link could redirect the
// removal or the writes). It is emptied and made anew for every export,
// without following a link in its place, and holds "migration.dat" (the
// document) and one ".dat" file per distinct photo, all made 0600 by this
// user. Nothing is overwritten within one export: the document keeps its name,
// and of photos that map to one file name the first in sorted order is written
// and the others are skipped with a log line.
//
// Each file holds nonce, ciphertext and tag of AES-256-GCM under the key
// text's 32 bytes (TBMCoreUtils::EncryptionUtils::encryptAES256), with
// kCipherContext and kCipherBinding as associated data.
//
// All of it runs on the migration worker's thread.
#ifndef MIGRATION_SRC_EXPORT_FILES_H_
#define MIGRATION_SRC_EXPORT_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace migration {

struct DataSource;

inline constexpr const char kExportFolderName[] = "p2o_migration";
inline constexpr const char kDocumentFileName[] = "migration.dat";
inline constexpr const char kCipherContext[] = "P2OEXPORT001";
static_assert(sizeof(kCipherContext) == 13);
extern const std::vector<std::uint8_t> kCipherBinding;  // 16 bytes

// 44 characters of standard Base64 for 32 random bytes; empty on failure.
std::string generateAES256EncrytionKey();
// "<runtime folder>/p2o_migration"; empty when the runtime folder is refused.
std::string getExportDirectory();
bool exportDataSource(const std::shared_ptr<DataSource>& source, const std::string& folder, const std::string& key);
bool exportXmlContent(const std::string& xml, const std::string& folder, const std::string& key);
bool exportAvatarFiles(const std::vector<std::string>& avatarFiles, const std::string& folder,
                       const std::string& key);
bool encryptData(const void* data, std::size_t size, std::vector<std::uint8_t>& out, const std::string& key);
bool exportEncryptedDataToFile(std::vector<std::uint8_t> bytes, std::string path);

}  // namespace migration

#endif  // MIGRATION_SRC_EXPORT_FILES_H_
