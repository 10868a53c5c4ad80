// Exporting a large roster: 20000 contacts and 2000 photos of 64 KiB, each
// iteration one whole export (folder made anew, document and photos read,
// enciphered and written). The baseline enciphers the same bytes with OpenSSL's
// AES-256-GCM directly and writes them into the same folder, so the ratio is
// what the export adds to the cipher and the writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/service_factory.h"
#include "hostlibs/dvounified/system_service.h"
#include "migration/src/data_collection.h"
#include "migration/src/export_files.h"
#include "testkit/bench_ratio/bench_ratio.h"

namespace {

namespace fs = std::filesystem;

constexpr int kContacts = 20000;
constexpr int kPhotos = 2000;
constexpr std::size_t kPhotoSize = 64 * 1024;

// Holds the input of both benchmarks, built once outside the timed loops. The export gets its
// photos as files and the baseline gets the same bytes from memory, about 125 MiB for 2000 photos.
struct Workload {
  fs::path root;
  std::string folder;
  std::string key;
  std::shared_ptr<migration::DataSource> source;
  std::vector<std::vector<std::uint8_t>> photos;  // the baseline's plaintexts
  std::size_t bytes = 0;

  Workload() {
    std::string pattern = (fs::temp_directory_path() / "export-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters of its argument, so the pattern has to
    // be a string that can be changed.
    root = ::mkdtemp(pattern.data());
    ::setenv("PARLUNE_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    fs::create_directories(root / "photos");
    std::vector<std::string> paths;
    std::vector<std::uint8_t> bytesOfPhoto(kPhotoSize);
    for (int i = 0; i < kPhotos; ++i) {
      RAND_bytes(bytesOfPhoto.data(), static_cast<int>(bytesOfPhoto.size()));
      const fs::path path = root / "photos" / ("photo" + std::to_string(i) + ".png");
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytesOfPhoto.data()), static_cast<std::streamsize>(kPhotoSize));
      paths.push_back(path.string());
      photos.push_back(bytesOfPhoto);
    }
    auto contacts = std::make_shared<DVOUnified::ContactList>();
    for (int i = 0; i < kContacts; ++i) {
      DVOUnified::ContactFields f;
      f.account = "user" + std::to_string(i) + "@example.com";
      // The name holds characters that are special in XML, so building the document has to deal
      // with them for every contact.
      f.displayName = "User & Co <" + std::to_string(i) + ">";
      f.firstName = "User";
      f.lastName = std::to_string(i);
      f.companyName = "Example";
      f.city = "Dunedin";
      f.phones = std::make_shared<DVOUnified::PhoneNumberList>(
          DVOUnified::PhoneNumberList{std::make_shared<DVOUnified::PhoneNumber>(2, "+64 21 " + std::to_string(i), "")});
      // The 20000 contacts share the 2000 photo files: contact 2000 gets photo0 again, and each
      // path is handed to ten contacts.
      contacts->push_back(std::make_shared<DVOUnified::ContactImpl>(std::move(f), paths[i % kPhotos],
                                                                    std::vector<std::string>{"user@example.com"},
                                                                    nullptr));
    }
    auto factory = std::make_shared<DVOUnified::ServiceFactory>();
    // collectDataSource returns null unless there is a self contact with a non-empty account and a
    // system service, so both are set up before it is called.
    factory->roster()->setSelfContact(std::make_shared<DVOUnified::ContactImpl>("ann@example.com"));
    factory->roster()->setGroups(std::make_shared<DVOUnified::GroupList>(
        DVOUnified::GroupList{std::make_shared<DVOUnified::Group>("All", "", false, contacts)}));
    factory->registerService(typeid(DVOUnified::SystemService).name(),
                             std::make_shared<DVOUnified::SystemServiceImpl>(nullptr, false));
    // With the type Contacts the settings part is skipped, so the null retrieve function is not
    // used.
    source = migration::collectDataSource(migration::Contacts, factory, nullptr);
    folder = migration::getExportDirectory();
    key = migration::generateAES256EncrytionKey();
    // The size of the document plus 2000 × 65536 bytes of photos. Both benchmarks report their
    // rate from this one number, which keeps the rates comparable.
    bytes = source->xmlContent.size() + kPhotos * kPhotoSize;
  }
  ~Workload() {
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call and shared by both benchmarks. Each calls it before its loop, so the
// set-up is not timed; the destructor removes the folder when the program exits.
Workload& workload() {
  static Workload w;
  return w;
}

void BM_Export(benchmark::State& state) {
  Workload& w = workload();
  for (auto _ : state) {
    if (!migration::exportDataSource(w.source, w.folder, w.key)) {
      state.SkipWithError("export failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.bytes));
}

// Writes one file as 12 bytes of nonce, the ciphertext and 16 bytes of tag. GCM ciphertext is as
// long as its plaintext, so the tag starts at 12 + size, and a photo of 65536 bytes gives a file
// of 65564.
bool sealAndWrite(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::uint8_t* data, std::size_t size,
                  const std::string& path) {
  std::vector<std::uint8_t> out(12 + size + 16);
  int n = 0, tail = 0;
  // The nonce must be drawn first, because the init call reads it from the output buffer. It is
  // new for each file since the key stays the same for the whole run, and GCM must not use a nonce
  // twice under one key.
  bool ok = RAND_bytes(out.data(), 12) == 1 &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + 12, &n, data, static_cast<int>(size)) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + 12 + n, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + size) == 1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure. The descriptor is closed whether or not the cipher or the
  // write succeeded.
  ok = ok && fd >= 0 && ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

void BM_EvpGcmAndWrite(benchmark::State& state) {
  Workload& w = workload();
  std::uint8_t key[32];
  RAND_bytes(key, 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Made once before the timing starts, so that the baseline does not depend on the export
  // benchmark having run first.
  fs::create_directories(w.folder);
  for (auto _ : state) {
    bool ok = sealAndWrite(ctx, key, reinterpret_cast<const std::uint8_t*>(w.source->xmlContent.data()),
                           w.source->xmlContent.size(), w.folder + "/migration.dat");
    // One context serves all files, as each sealAndWrite sets cipher, key and nonce anew. The
    // first failure ends this loop and then the benchmark.
    for (int i = 0; ok && i < kPhotos; ++i) {
      ok = sealAndWrite(ctx, key, w.photos[i].data(), kPhotoSize, w.folder + "/photo" + std::to_string(i) + ".dat");
    }
    if (!ok) {
      state.SkipWithError("baseline failed");
      break;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.bytes));
}

// Wall-clock time is used because writing files can wait on the system, and CPU time would leave
// that out.
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvpGcmAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
PARLUNE_BENCHMARK_BASELINE(BM_Export, BM_EvpGcmAndWrite);

}  // namespace
