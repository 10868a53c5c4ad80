// The logger's outputs: a rolling file in the text or the CSV layout, and a
// console in the text layout.
//
// Text line: "YYYY-MM-DD hh:mm:ss.mmm SEVER [tid] [function@line] message",
// the severity left-aligned in five places. CSV: the header
// "Date;Time;Severity;TID;This;Function;Message", then one entry per record
// in that order, the message in double quotes (a quote inside it doubled).
// Lines end in "\n". Each new file starts with a UTF-8 byte-order mark (and,
// for CSV, the header).
//
// Rolling: before a record would take the active file past its largest size,
// "name.ext" becomes "name.1.ext", "name.1.ext" becomes "name.2.ext" and so
// on, the oldest beyond the file count is deleted, and a new active file is
// started. A file that cannot be opened drops the text; the next record tries
// again.
//
// Every record goes to the output in one write before write() returns: an
// appender holds nothing back, so an end of the process (a crash included)
// loses no record written before it.
//
// Thread safety: write() may be called from any thread; each appender has its
// own lock. write_crash() takes no lock and allocates nothing (log.h); it
// may interleave with a write of another thread.
#ifndef VELMORA_UTILS_LOGGING_APPENDERS_H_
#define VELMORA_UTILS_LOGGING_APPENDERS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "velmora/utils/logging/log.h"

namespace velmora::logging {

enum class LogFormat { kText, kCsv };

std::string format_text_line(const Record& record);
std::string format_csv_line(const Record& record);

// The same layouts for a crash record, into `buffer` (cut to its size);
// async-signal-safe. The local time uses the offset from UTC of the last
// record formatted before (or of the appender's making).
inline constexpr std::size_t kCrashLineBuffer = 4096;
std::size_t format_crash_line(LogFormat format, const CrashRecord& record, char* buffer, std::size_t size);
inline constexpr std::string_view kCsvHeader = "Date;Time;Severity;TID;This;Function;Message\n";
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The smallest largest size of a file; anything below is raised to it.
inline constexpr std::uint64_t kMinimumFileSize = 1000;

// The file "name.N.ext" of `path` ("name.ext"); N 0 is the path itself.
std::filesystem::path rolled_file_name(const std::filesystem::path& path, int index);

class RollingFileAppender final : public Appender {
 public:
  // `max_files` counts the active file; below 1 it is taken as 1.
  RollingFileAppender(LogFormat format, std::filesystem::path path, std::uint64_t max_file_size, int max_files);
  ~RollingFileAppender() override;
  RollingFileAppender(const RollingFileAppender&) = delete;
  RollingFileAppender& operator=(const RollingFileAppender&) = delete;

  void write(const Record& record) override;
  void write_crash(const CrashRecord& record) override;

  LogFormat format() const { return format_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t max_file_size() const { return max_file_size_; }
  int max_files() const { return max_files_; }

 private:
  bool open_locked();
  void roll_locked();

  const LogFormat format_;
  const std::filesystem::path path_;
  const std::uint64_t max_file_size_;
  const int max_files_;
  std::mutex mutex_;  // guards file_size_ and the opening and rolling of fd_
  // The active file. Once open, its number stays the same for the life of
  // the appender (a roll puts the new file in its place), so write_crash
  // may read it without the lock.
  std::atomic<int> fd_{-1};
  std::uint64_t file_size_ = 0;
  char crash_line_[kCrashLineBuffer];  // write_crash's, made with the appender
};

// Text lines on a stream (standard output in the product).
class ConsoleAppender final : public Appender {
 public:
  explicit ConsoleAppender(std::FILE* stream = stdout);
  void write(const Record& record) override;
  // Straight to the stream's descriptor (its buffer is flushed by every write).
  void write_crash(const CrashRecord& record) override;

 private:
  std::mutex mutex_;  // serialises writes to stream_
  std::FILE* stream_;
  const int fd_;  // the stream's descriptor, for write_crash
  char crash_line_[kCrashLineBuffer];
};

}  // namespace velmora::logging

#endif  // VELMORA_UTILS_LOGGING_APPENDERS_H_
