/*
 * Turns log records into text or CSV lines and writes them to a size-limited chain of files or to
 * a console stream. An ordinary record becomes a string and is written under the appender's mutex;
 * a crash record is laid out in the appender's own buffer and goes to the descriptor without the
 * lock. The paths share two atomics: g_utc_offset, refreshed by ordinary formatting, and fd_,
 * which only the locked code changes. A layout change in either string formatter needs the
 * matching change in format_crash_line.
 */
#include "velmora/utils/logging/appenders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/clock.h"
#include "velmora/utils/logging/fixed_text.h"

namespace velmora::logging {
namespace {

// The offset of local time from UTC, in seconds, as the last record found
// it; read by the crash path, which cannot look the time zone up.
std::atomic<long> g_utc_offset{0};

struct Stamp {
  char date[48];
  char time[48];
};

Stamp stamp_of(std::chrono::system_clock::time_point time, char date_separator) {
  const std::tm local = platform::local_time(time);
  // Relaxed order is enough because the offset stands alone: no other data is published through
  // it.
  g_utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  Stamp stamp;
  std::snprintf(stamp.date, sizeof stamp.date, "%04d%c%02d%c%02d", local.tm_year + 1900, date_separator,
                local.tm_mon + 1, date_separator, local.tm_mday);
  // The remainder takes the sign of the dividend, so a time before 1970 gives a negative ms; -1
  // becomes 999.
  std::snprintf(stamp.time, sizeof stamp.time, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return stamp;
}

// Year, month and day of a count of days since 1970-01-01 (the proleptic
// Gregorian calendar); plain arithmetic, for the crash path.
void civil_from_days(long long days, long long& year, int& month, int& day) {
  // Moves day 0 to 0000-03-01. Years counted from March put the leap day last, so month lengths
  // follow one formula. Day 0 of 1970 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10,
  // hence 1 January, and 369 + 1600 + 1 = 1970.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::size_t format_crash_line(LogFormat format, const CrashRecord& record, char* buffer, std::size_t size) {
  FixedText out(buffer, size);
  const long long local_ms = record.unix_ms + static_cast<long long>(g_utc_offset.load(std::memory_order_relaxed)) * 1000;
  long long days = local_ms / 86400000;
  long long in_day = local_ms % 86400000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms becomes day -1 at
  // 23:59:59.999.
  if (in_day < 0) {
    in_day += 86400000;
    --days;
  }
  long long year = 0;
  int month = 0;
  int day = 0;
  civil_from_days(days, year, month, day);
  const char separator = format == LogFormat::kCsv ? ';' : ' ';
  out.dec(year, 4).put('-').dec(month, 2).put('-').dec(day, 2).put(separator);
  out.dec(in_day / 3600000, 2).put(':').dec(in_day / 60000 % 60, 2).put(':').dec(in_day / 1000 % 60, 2);
  out.put('.').dec(in_day % 1000, 3).put(separator);
  const std::string_view severity = severity_name(record.severity);
  out.text(severity.data(), severity.size());
  if (format == LogFormat::kCsv) {
    out.put(';').dec(record.thread_id).text(";;").text(record.function).put('@').dec(record.line).text(";\"");
    for (const char* c = record.message; *c != '\0'; ++c) {
      if (*c == '"') out.put('"');
      out.put(*c);
    }
    out.text("\"\n");
  } else {
    for (std::size_t i = severity.size(); i < 5; ++i) out.put(' ');
    out.text(" [").dec(record.thread_id).text("] [").text(record.function).put('@').dec(record.line).text("] ");
    out.text(record.message).put('\n');
  }
  // A line cut by the buffer still ends its line.
  if (out.size() > 0 && out.data()[out.size() - 1] != '\n') {
    // The subtraction is unsigned and would wrap for a size below 2; both appenders pass
    // kCrashLineBuffer.
    out.cut(size - 2);
    out.put('\n');
  }
  return out.size();
}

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
  // Doubling quotes keeps the message one CSV field: say "hi" is stored as say ""hi"".
  for (char c : record.message) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.append("\"\n");
  return line;
}

// Only the last extension moves behind the number: logs/a.b.log with index 2 gives logs/a.b.2.log.
// Index 0 yields the path itself, which lets roll_locked treat the active file as the first link
// of the chain.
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
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// The caller holds mutex_. A file that already has content is continued without a second head, and
// its present size counts toward the limit.
bool RollingFileAppender::open_locked() {
  if (fd_.load() >= 0) return true;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st {};
  file_size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (file_size_ == 0) {
    std::string head(kUtf8Bom);
    if (format_ == LogFormat::kCsv) head.append(kCsvHeader);
    write_all(fd, head.data(), head.size());
    file_size_ += head.size();
  }
  // Stored only after the head is written, so a crash line cannot land before the byte-order mark.
  fd_.store(fd);
  return true;
}

void RollingFileAppender::roll_locked() {
  std::error_code ignored;
  std::filesystem::remove(rolled_file_name(path_, max_files_ - 1), ignored);
  // Runs from the oldest down so that no rename overwrites a file still to be moved. With
  // max_files_ 3, name.2 is deleted, name.1 becomes name.2 and name becomes name.1; with 1, the
  // remove above deletes the active file and the loop does not run. Errors are ignored because
  // links of the chain may not exist yet.
  for (int index = max_files_ - 2; index >= 0; --index) {
    std::filesystem::rename(rolled_file_name(path_, index), rolled_file_name(path_, index + 1), ignored);
  }
  const int fresh = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  const int fd = fd_.load();
  if (fresh < 0) {
    // No new file: records are dropped until one opens.
    const int old = fd_.exchange(-1);
    if (old >= 0) ::close(old);
    return;
  }
  // The new file takes the old one's number, so a crash write in between
  // never meets a closed or reused descriptor.
  if (fd >= 0 && ::dup3(fresh, fd, O_CLOEXEC) >= 0) {
    ::close(fresh);
  } else {
    // The new number is published before the old descriptor is closed, so a later load of fd_
    // finds an open file.
    fd_.store(fresh);
    if (fd >= 0) ::close(fd);
  }
  file_size_ = 0;
  std::string head(kUtf8Bom);
  if (format_ == LogFormat::kCsv) head.append(kCsvHeader);
  write_all(fd_.load(), head.data(), head.size());
  file_size_ += head.size();
}

void RollingFileAppender::write(const Record& record) {
  const std::string line = format_ == LogFormat::kCsv ? format_csv_line(record) : format_text_line(record);
  std::lock_guard lock(mutex_);
  if (!open_locked()) return;
  const std::uint64_t head_size = kUtf8Bom.size() + (format_ == LogFormat::kCsv ? kCsvHeader.size() : 0);
  // A file holding only its head is not rolled, so a record longer than the limit is still
  // written, whole, to a fresh file. At a limit of 1000 and a size of 900, a 100-byte line stays
  // and a 101-byte line rolls.
  if (file_size_ > head_size && file_size_ + line.size() > max_file_size_) {
    roll_locked();
    if (fd_.load() < 0) return;
  }
  write_all(fd_.load(), line.data(), line.size());
  file_size_ += line.size();
}

void RollingFileAppender::write_crash(const CrashRecord& record) {
  // Without an open file the record is dropped, since opening one would need the lock. The line is
  // not added to file_size_, which that lock guards.
  const int fd = fd_.load();
  if (fd < 0) return;
  const std::size_t size = format_crash_line(format_, record, crash_line_, sizeof crash_line_);
  write_all(fd, crash_line_, size);
}

// Looking up the descriptor now spares write_crash the stream; -1 makes it skip the output.
ConsoleAppender::ConsoleAppender(std::FILE* stream) : stream_(stream), fd_(stream != nullptr ? ::fileno(stream) : -1) {}

void ConsoleAppender::write(const Record& record) {
  const std::string line = format_text_line(record);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

void ConsoleAppender::write_crash(const CrashRecord& record) {
  const std::size_t size = format_crash_line(LogFormat::kText, record, crash_line_, sizeof crash_line_);
  if (fd_ >= 0) write_all(fd_, crash_line_, size);
}

}  // namespace velmora::logging
