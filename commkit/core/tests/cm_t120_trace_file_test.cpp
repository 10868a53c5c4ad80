/*
 * Checks the trace file writer, the manager that shares writers by file name, and the naming of
 * the trace facility's own files. A file starts with a 32-byte header that holds the offset where
 * the next line goes, followed by the lines and, at that offset, a marker. Parse() reads a file
 * back along this layout, BodyOf() checks the form of a line, and HasMarkerAt() checks the marker.
 * Lines are buffered until a set number is reached, unless the file is shared, so the tests pay
 * attention to when a line becomes visible on disk. Each test works in a temporary folder of its
 * own.
 */
#include "commkit/core/cm_t120_trace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_t120_trace.h"
#include "commkit/core/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMarker[] = "************************* Current Trace Point *************************\n\n";

using cmtest::ReadAll;

// What a trace file holds: the header's offset and the lines between the
// header and that offset.
struct Contents {
  std::string raw;
  long offset = -1;
  std::vector<std::string> lines;
};

// Splits the file by its own header. Text behind the offset is left out, since after a wrap it
// belongs to the earlier pass. A file without a valid header keeps the offset -1 and no lines,
// which HasMarkerAt() then refuses.
Contents Parse(const fs::path& path) {
  Contents c;
  c.raw = ReadAll(path);
  if (c.raw.size() < 32 || c.raw[31] != '\n') return c;
  // The number is left-aligned and padded with blanks, so the conversion stops at the first blank.
  // It counts from the start of the file, header included.
  c.offset = std::strtol(c.raw.c_str(), nullptr, 10);
  size_t pos = 32;
  while (pos < static_cast<size_t>(c.offset) && pos < c.raw.size()) {
    const size_t end = c.raw.find('\n', pos);
    // A last piece without a line feed is not a whole line and is not counted.
    if (end == std::string::npos) break;
    c.lines.push_back(c.raw.substr(pos, end - pos));
    pos = end + 1;
  }
  return c;
}

// The text of a well-formed line ("[MM/DD/YYYY hh:mm:ss.mmm pid=N tid=N] text"),
// with its time stamp and process id; nullopt for anything else.
std::optional<std::string> BodyOf(const std::string& line, std::string* stamp = nullptr, long* pid = nullptr) {
  const std::string form = "00/00/0000 00:00:00.000";
  if (line.size() < form.size() + 2 || line[0] != '[') return std::nullopt;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = line[i + 1];
    // A '0' in the form accepts any digit; every other character must match exactly. The cast is
    // needed because isdigit() is undefined for negative char values.
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != form[i]) return std::nullopt;
  }
  // The form has 23 characters and follows the '[', so the process id part starts at position 24.
  size_t pos = form.size() + 1;
  long ids[2];
  for (int k = 0; k < 2; ++k) {
    const std::string key = k == 0 ? " pid=" : " tid=";
    if (line.compare(pos, key.size(), key) != 0) return std::nullopt;
    pos += key.size();
    const size_t start = pos;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
    // The key was there but no digit followed it; this also keeps std::stol() from throwing on an
    // empty string.
    if (pos == start) return std::nullopt;
    ids[k] = std::stol(line.substr(start, pos - start));
  }
  if (line.compare(pos, 2, "] ") != 0) return std::nullopt;
  if (stamp) *stamp = line.substr(1, form.size());
  if (pid) *pid = ids[0];
  return line.substr(pos + 2);
}

bool HasMarkerAt(const Contents& c) {
  // sizeof counts the terminating zero of the marker, which is not in the file, hence the - 1.
  return c.offset >= 32 && c.raw.compare(static_cast<size_t>(c.offset), sizeof(kMarker) - 1, kMarker) == 0;
}

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char pattern[] = "/tmp/commkit-t120file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights again so that the folder can be emptied. The error code
    // overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(TraceFileTest, BufferedLinesReachTheFileBehindItsHeader) {
  const std::string path = Path("buffered.txt");
  {
    // The arguments are the path, the maximum size, the lines per flush and the shared flag. With
    // 3 lines per flush, the first two writes stay in memory.
    CCmT120TraceFile file(path.c_str(), 1 << 20, 3, 0);
    file.Write("Log", "Info", "one");
    file.Write(nullptr, nullptr, "two");
    EXPECT_FALSE(fs::exists(path));  // nothing written yet: no file either
    // The third line fills the buffer and brings all three to the file. Its 3000 characters are
    // also more than one line may hold.
    file.Write("Log", "State", std::string(3000, 'x').c_str());
    ASSERT_TRUE(fs::exists(path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Contents c = Parse(path);
    ASSERT_EQ(c.lines.size(), 3u) << c.raw.substr(0, 200);
    long pid = 0;
    EXPECT_EQ(BodyOf(c.lines[0], nullptr, &pid), "Info:one") << c.lines[0];
    EXPECT_EQ(pid, static_cast<long>(getpid()));
    EXPECT_EQ(BodyOf(c.lines[1]), "two") << c.lines[1];
    // Parse() strips the line feed, so it is added back before comparing with the limit.
    EXPECT_EQ(c.lines[2].size() + 1, CCmT120TraceFile::kMaxLine);  // cut, line feed kept
    char header[33];
    // 31 characters for the number and its padding plus the line feed make 32 bytes; the array has
    // one more for the terminating zero.
    std::snprintf(header, sizeof(header), "%-31ld\n", c.offset);
    EXPECT_EQ(c.raw.substr(0, 32), header);
    EXPECT_TRUE(HasMarkerAt(c));
    // The first line of a new group of three, so it stays in the buffer until the destructor runs
    // at the end of this block.
    file.Write("Log", "Info", "pending");
  }
  // Destroying the object writes what it still held; the offset continues
  // where the file's header says when the file is opened again.
  CCmT120TraceFile again(path.c_str(), 1 << 20, 1, 0);
  again.Write("Log", "Info", "reopened");
  const Contents c = Parse(path);
  // Three lines from the first flush, one from the destructor and one from the reopened file. Had
  // reopening started behind the header, the older lines would be overwritten.
  ASSERT_EQ(c.lines.size(), 5u);
  EXPECT_NE(c.lines[3].find("] Info:pending"), std::string::npos);
  EXPECT_NE(c.lines[4].find("] Info:reopened"), std::string::npos);
  EXPECT_TRUE(HasMarkerAt(c));
}

TEST_F(TraceFileTest, SharedFileWritesEachLineAtOnce) {
  const std::string path = Path("shared.txt");
  // Asks for 10 lines per flush, yet the shared flag makes the single line below appear in the
  // file at once.
  CCmT120TraceFile file(path.c_str(), 1 << 20, 10, 1);
  file.Write("Log", "Info", "now");
  const Contents c = Parse(path);
  ASSERT_EQ(c.lines.size(), 1u);
  std::string stamp;
  EXPECT_EQ(BodyOf(c.lines[0], &stamp), "Info:now") << c.lines[0];
  // The stamp has 23 characters, so position 19 is where the milliseconds begin. A shared file
  // writes them as .000.
  EXPECT_EQ(stamp.substr(19), ".000");
  // The offset points right behind the first line: the header, the text and its line feed.
  EXPECT_EQ(c.offset, static_cast<long>(32 + c.lines[0].size() + 1));
}

TEST_F(TraceFileTest, WritingStartsOverAtTheMaximumSize) {
  const struct {
    uint8_t shared;
    int linesPerFlush;
  } cases[] = {{0, 1}, {0, 4}, {1, 1}};
  constexpr uint32_t kMax = 4096;
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "shared=" << int{k.shared} << " lines=" << k.linesPerFlush);
    // The cases share one folder, so each gets its own file; otherwise a case would continue at
    // the offset left by the one before.
    const std::string path = Path(k.shared ? "wrap-shared" : k.linesPerFlush == 1 ? "wrap-1" : "wrap-4");
    CCmT120TraceFile file(path.c_str(), kMax, k.linesPerFlush, k.shared);
    int n = 0;
    // Fill until a write ends at or beyond the maximum.
    while (!file.IsWrapped()) {
      file.Write("Log", "Info", ("line " + std::to_string(n++) + std::string(60, '.')).c_str());
      // Bounds the loop: if the file never reported a wrap, the test would fail here instead of
      // running forever.
      ASSERT_LT(n, 1000);
    }
    // Starts the next step with an empty buffer, so that the linesPerFlush lines written below
    // make up exactly one flush.
    file.flush_buffer();
    const uint64_t sizeAtWrap = fs::file_size(path);
    // The next lines go right behind the header again.
    for (int i = 0; i < k.linesPerFlush; ++i) file.Write("Log", "Info", ("after " + std::to_string(i)).c_str());
    const Contents c = Parse(path);
    ASSERT_FALSE(c.lines.empty());
    EXPECT_NE(c.lines[0].find("] Info:after 0"), std::string::npos) << c.lines[0];
    EXPECT_TRUE(HasMarkerAt(c));
    EXPECT_FALSE(file.IsWrapped());
    // The file never grew past the maximum by more than one write.
    EXPECT_LE(sizeAtWrap, kMax + k.linesPerFlush * CCmT120TraceFile::kMaxLine + sizeof(kMarker));
    // Starting over overwrites from the front and does not truncate, so the size stays the same
    // and older text remains behind the marker.
    EXPECT_EQ(fs::file_size(path), sizeAtWrap);
  }
}

TEST_F(TraceFileTest, UnwritableFileIsReportedOnceAndRetried) {
  // A link to an existing file: the writer must refuse it, and the content "keep" shows afterwards
  // whether anything got through.
  std::ofstream(dir_ / "target") << "keep";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  const struct {
    const char* name;
    const char* makeWritable;  // a folder to create so that the file can be written
  } cases[] = {{"missing/trace.txt", "missing"}, {"link", nullptr}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = Path(k.name);
    // Created before the file object so that it sees the first report, and anew for each case so
    // that the count starts at zero.
    dvologger::testing::Capture capture;
    CCmT120TraceFile file(path.c_str(), 1 << 20, 1, 0);
    // With one line per flush, each of these writes is an attempt of its own. All three fail, but
    // only the first may be reported.
    for (int i = 0; i < 3; ++i) file.Write("Log", "Info", "lost");
    EXPECT_TRUE(file.HasFailed());
    int reports = 0;
    for (const std::string& t : capture.texts("dvo.tlcpp"))
      if (t.find("the trace file cannot be written. name=" + path) != std::string::npos) ++reports;
    EXPECT_EQ(reports, 1);
    if (k.makeWritable) {
      fs::create_directory(dir_ / k.makeWritable);
      // The next write tries again and succeeds now that the folder exists, which clears the
      // failed state. The three lost lines are not made up for, so the file holds one line.
      file.Write("Log", "Info", "kept");
      EXPECT_FALSE(file.HasFailed());
      const Contents c = Parse(path);
      ASSERT_EQ(c.lines.size(), 1u);
      EXPECT_NE(c.lines[0].find("] Info:kept"), std::string::npos);
    }
  }
  EXPECT_EQ(ReadAll(dir_ / "target"), "keep");  // the link was not followed
}

TEST_F(TraceFileTest, ManagerSharesOneObjectPerNameUntilTheLastClose) {
  CCmT120TraceFileMgr mgr;
  const std::string path = Path("mgr.txt");
  void* a = mgr.open(path.c_str(), 1 << 20, 0, 1);
  void* b = mgr.open(path.c_str(), 1 << 20, 0, 1);
  void* other = mgr.open(Path("other.txt").c_str(), 1 << 20, 0, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  // The count is of distinct files, not of open() calls: three calls, two names.
  EXPECT_EQ(mgr.GetCount(), 2);
  EXPECT_EQ(mgr.open("", 1, 0, 1), nullptr);

  // Changes the files that are already open, and also becomes the setting for files opened later,
  // as the checks below show for both.
  mgr.refresh_settings(8192, 2);
  EXPECT_EQ(static_cast<CCmT120TraceFile*>(a)->GetLinesPerFlush(), 2);
  EXPECT_EQ(static_cast<CCmT120TraceFile*>(a)->GetMaxSize(), 8192u);
  void* later = mgr.open(Path("later.txt").c_str(), 1 << 20, 0, 1);
  EXPECT_EQ(static_cast<CCmT120TraceFile*>(later)->GetLinesPerFlush(), 2);

  mgr.Write(a, "Log", "Info", "buffered");
  mgr.Close(a);  // still opened once
  mgr.Write(b, "Log", "Info", "second");
  // The handle survives the first Close() because it was opened twice. With 2 lines per flush,
  // "second" completes the pair and both lines are written.
  EXPECT_EQ(Parse(path).lines.size(), 2u);
  mgr.Write(b, "Log", "Info", "last");
  mgr.Close(b);  // the last close writes what is buffered
  EXPECT_EQ(Parse(path).lines.size(), 3u);
  // The file closed last is gone from the manager; other.txt and later.txt remain.
  EXPECT_EQ(mgr.GetCount(), 2);
  mgr.Write(b, "Log", "Info", "closed");  // an unknown handle is ignored
  mgr.Close(b);
  EXPECT_EQ(Parse(path).lines.size(), 3u);
}

TEST_F(TraceFileTest, ThreadsWritingOneFileLoseNothing) {
  const struct {
    uint8_t shared;
    int linesPerFlush;
  } cases[] = {{0, 7}, {1, 1}};
  constexpr int kThreads = 4, kLines = 250;
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "shared=" << int{k.shared});
    CCmT120TraceFileMgr mgr;
    // Set before open(), so that the new file takes this number of lines per flush.
    mgr.refresh_settings(1 << 20, k.linesPerFlush);
    const std::string path = Path(k.shared ? "threads-shared" : "threads");
    void* file = mgr.open(path.c_str(), 64 << 20, k.shared, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&mgr, file, t] {
        for (int i = 0; i < kLines; ++i)
          mgr.Write(file, "Log", "Info", ("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
      });
    }
    for (auto& th : threads) th.join();
    // Needed before reading: 1000 lines in groups of 7 make 142 full flushes, and the 6 lines left
    // over reach the file only with this close.
    mgr.Close(file);
    const Contents c = Parse(path);
    ASSERT_EQ(c.lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const std::string& l : c.lines) {
      const auto body = BodyOf(l);
      ASSERT_TRUE(body && body->rfind("Info:t", 0) == 0) << l;
      seen.insert(*body);
    }
    // Each text is unique, so a set of the same size as the line count means that no line was
    // written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_TRUE(HasMarkerAt(c));
  }
}

// The trace facility's own files: their names and their folder.
class T120TraceFileNamesTest : public TraceFileTest {
 protected:
  void SetUp() override {
    TraceFileTest::SetUp();
    for (const char* name : {"HOME", "TMPDIR"}) {
      const char* v = getenv(name);
      // The environment belongs to the whole process, so old values are kept for TearDown().
      // nullopt records that a variable was not set, which is different from being empty.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    setenv("HOME", dir_.c_str(), 1);
    // Only category 20 is on, under the name "Info"; the others produce no output.
    for (int i = 0; i < CCmT120Trace::kCategories; ++i) table_[i] = {i, i == 20 ? "Info" : "NA", i == 20};
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    TraceFileTest::TearDown();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  CCmT120TraceMapEntry table_[CCmT120Trace::kCategories];
};

TEST_F(T120TraceFileNamesTest, FileNameFollowsTheConfiguredForm) {
  // Without a configured name the process name is used. A configured name stays as it is for a
  // shared file; otherwise the process id is added, which gives each process its own file.
  const struct {
    const char* fileName;
    uint8_t shared;
    std::string expected;
  } cases[] = {{nullptr, 0, std::string(get_process_name()) + "_Trace.txt"},
               {"conf_trace", 1, "conf_trace"},
               {"conf_trace", 0, "conf_trace." + std::to_string(getpid())}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expected);
    CCmT120Trace trace("Log", table_, k.fileName, k.shared);
    trace.load(nullptr);
    const std::string expected = (dir_ / k.expected).string();
    EXPECT_EQ(std::string(trace.GetTraceFileName()), expected);
    trace.trace_string(20, "hello");
    trace.trace_string(3, "off");
    const Contents c = Parse(expected);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_NE(c.lines[0].find("] Info:hello"), std::string::npos);
  }
}

TEST_F(T120TraceFileNamesTest, TraceFolderAndReopening) {
  const std::string tmp = (dir_ / "tmp").string();
  // HOME comes first, then TMPDIR, then the runtime folder. An empty HOME counts like one that is
  // not set.
  const struct {
    const char* home;
    const char* tmpdir;
    std::string expected;
  } cases[] = {{dir_.c_str(), tmp.c_str(), dir_.string()},
               {nullptr, tmp.c_str(), tmp},
               {"", nullptr, (dir_ / "runtime").string()}};
  const char* runtime = std::getenv("PARLUNE_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv() may become invalid with the setenv()
  // calls that follow.
  const std::string saved_runtime = runtime != nullptr ? runtime : "";
  setenv("PARLUNE_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  for (const auto& k : cases) {
    k.home ? setenv("HOME", k.home, 1) : unsetenv("HOME");
    k.tmpdir ? setenv("TMPDIR", k.tmpdir, 1) : unsetenv("TMPDIR");
    EXPECT_EQ(std::string(CCmT120Trace::get_trace_dir()), k.expected);
  }
  // No runtime folder either (a file in its place): no folder, and no file.
  { std::ofstream((dir_ / "not-a-folder").string()) << "x"; }
  setenv("PARLUNE_RUNTIME_DIR", (dir_ / "not-a-folder").c_str(), 1);
  EXPECT_EQ(std::string(CCmT120Trace::get_trace_dir()), "");
  {
    CCmT120Trace nowhere("Log", table_, nullptr, 0);
    nowhere.load(nullptr);
    EXPECT_EQ(std::string(nowhere.GetTraceFileName()), "");
    EXPECT_EQ(nowhere.GetTraceFileHandle(), nullptr);
    // With no file name and no handle, tracing must still be callable; the line is simply dropped.
    nowhere.trace_string(20, "dropped");
  }
  runtime != nullptr ? setenv("PARLUNE_RUNTIME_DIR", saved_runtime.c_str(), 1) : unsetenv("PARLUNE_RUNTIME_DIR");

  // load() with the open file computes the name afresh: a trace follows a
  // new folder.
  setenv("HOME", dir_.c_str(), 1);
  CCmT120Trace trace("Log", table_, nullptr, 0);
  trace.load(nullptr);
  fs::create_directory(dir_ / "second");
  setenv("HOME", (dir_ / "second").c_str(), 1);
  trace.load(trace.GetTraceFileHandle());
  ASSERT_NE(trace.GetTraceFileHandle(), nullptr);
  trace.trace_string(20, "moved");
  const std::string name = std::string(get_process_name()) + "_Trace.txt";
  // Nothing was traced before the move, and a file is created only with its first write, so the
  // old folder stays without one.
  EXPECT_FALSE(fs::exists(dir_ / name));
  EXPECT_EQ(Parse(dir_ / "second" / name).lines.size(), 1u);
}

}  // namespace
