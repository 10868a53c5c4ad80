// The team-messaging client's reading of the export folder: every ".dat" file
// is nonce (12 bytes), AES-256-GCM ciphertext and tag (16 bytes) under the 32
// bytes that the data key text holds in standard Base64, with the agreed
// context text and binding bytes as associated data. Written from those rules
// with OpenSSL, not with the service's code.
#ifndef TESTKIT_FAKE_ORVIAL_EXPORT_READER_H_
#define TESTKIT_FAKE_ORVIAL_EXPORT_READER_H_

#include <string>

namespace fake_orvial {

// Deciphers every regular "*.dat" file of `folder` into `plainFolder` (same
// name; skipped when empty) and parses "migration.dat" as XML. True when the
// document exists and every file deciphers and the document parses; `error`
// says what failed first.
bool readExport(const std::string& keyText, const std::string& folder, const std::string& plainFolder,
                std::string& error);

}  // namespace fake_orvial

#endif  // TESTKIT_FAKE_ORVIAL_EXPORT_READER_H_
