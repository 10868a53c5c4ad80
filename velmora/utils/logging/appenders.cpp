#include "velmora/utils/logging/appenders.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/clock.h"

namespace velmora::logging {
namespace {

struct Stamp {
  char date[48];
  char time[48];
};

Stamp stamp_of(std::chrono::system_clock::time_point time, char date_separator) {
  const std::tm local = platform::local_time(time);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  Stamp stamp;
  std::snprintf(stamp.date, sizeof stamp.date, "%04d%c%02d%c%02d", local.tm_year + 1900, date_separator,
                local.tm_mon + 1, date_separator, local.tm_mday);
  std::snprintf(stamp.time, sizeof stamp.time, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return stamp;
}

// The appender's lock, or none after a crash when it stays taken.
std::unique_lock<std::timed_mutex> take(std::timed_mutex& mutex) {
  if (!in_crash_mode()) return std::unique_lock<std::timed_mutex>(mutex);
  std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
  (void)lock.try_lock_for(std::chrono::milliseconds(100));
  return lock;
}

}  // namespace

std::string format_text_line(const Record& record) {
  const Stamp stamp = stamp_of(record.time, '-');
  std::string severity(severity_name(record.severity));
  severity.resize(5, ' ');
  std::string line;
  line.reserve(64 + record.function.size() + record.message.size());
  line.append(stamp.date).append(" ").append(stamp.time).append(" ").append(severity).append(" [");
  line.append(std::to_string(record.thread_id)).append("] [").append(record.function).append("@");
  line.append(std::to_string(record.line)).append("] ").append(record.message).append("\n");
  return line;
}

std::string format_csv_line(const Record& record) {
  const Stamp stamp = stamp_of(record.time, '-');
  std::string line;
  line.reserve(64 + record.function.size() + record.message.size());
  line.append(stamp.date).append(";").append(stamp.time).append(";").append(severity_name(record.severity));
  line.append(";").append(std::to_string(record.thread_id)).append(";;").append(record.function).append("@");
  line.append(std::to_string(record.line)).append(";\"");
  for (char c : record.message) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.append("\"\n");
  return line;
}

std::filesystem::path rolled_file_name(const std::filesystem::path& path, int index) {
  if (index <= 0) return path;
  std::filesystem::path rolled = path.parent_path() / path.stem();
  rolled += "." + std::to_string(index);
  rolled += path.extension();
  return rolled;
}

RollingFileAppender::RollingFileAppender(LogFormat format, std::filesystem::path path, std::uint64_t max_file_size,
                                         int max_files)
    : format_(format),
      path_(std::move(path)),
      max_file_size_(max_file_size < kMinimumFileSize ? kMinimumFileSize : max_file_size),
      max_files_(max_files < 1 ? 1 : max_files) {}

RollingFileAppender::~RollingFileAppender() {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool RollingFileAppender::open_locked() {
  if (file_ != nullptr) return true;
  file_ = std::fopen(path_.c_str(), "ab");
  if (file_ == nullptr) return false;
  std::error_code error;
  const std::uintmax_t existing = std::filesystem::file_size(path_, error);
  file_size_ = error ? 0 : existing;
  if (file_size_ == 0) {
    std::string head(kUtf8Bom);
    if (format_ == LogFormat::kCsv) head.append(kCsvHeader);
    file_size_ += std::fwrite(head.data(), 1, head.size(), file_);
  }
  return true;
}

void RollingFileAppender::roll_locked() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  std::error_code ignored;
  std::filesystem::remove(rolled_file_name(path_, max_files_ - 1), ignored);
  for (int index = max_files_ - 2; index >= 0; --index) {
    std::filesystem::rename(rolled_file_name(path_, index), rolled_file_name(path_, index + 1), ignored);
  }
}

void RollingFileAppender::write(const Record& record) {
  const std::string line = format_ == LogFormat::kCsv ? format_csv_line(record) : format_text_line(record);
  const auto lock = take(mutex_);
  if (!lock.owns_lock() || !open_locked()) return;
  const std::uint64_t head_size = kUtf8Bom.size() + (format_ == LogFormat::kCsv ? kCsvHeader.size() : 0);
  if (file_size_ > head_size && file_size_ + line.size() > max_file_size_) {
    roll_locked();
    if (!open_locked()) return;
  }
  file_size_ += std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

void ConsoleAppender::write(const Record& record) {
  const std::string line = format_text_line(record);
  const auto lock = take(mutex_);
  if (!lock.owns_lock()) return;
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

}  // namespace velmora::logging
