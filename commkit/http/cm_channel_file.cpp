/*
 * Serves a local file through the channel callbacks. Init must succeed before AsyncOpen, which
 * stores the sink and either reads at once or leaves the read to the timer; both ways end in
 * Read_i. An open m_pfGet and a set m_pSink together mean that the channel is live. Disconnect
 * clears both, so Read_i tests them again after a callback that may have closed the channel.
 */
#include "commkit/http/cm_channel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_url.h"

CCmChannelFile::CCmChannelFile() : m_pfGet(nullptr), m_pSink(nullptr), m_bSync(0) {}

CCmChannelFile::~CCmChannelFile() {
  Close_i();
  m_Timer.Cancel();
  m_pSink = nullptr;
}

uint32_t CCmChannelFile::AddReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CCmChannelFile::ReleaseReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::ReleaseReference();
}

CmResult CCmChannelFile::OpenWithSink(ICmTransportSink*) { return CM_ERROR_NOT_IMPLEMENTED; }
ICmTransportSink* CCmChannelFile::GetSink() { return m_pSink; }
CmResult CCmChannelFile::SendData(CCmMessageBlock&, CCmTransportParameter*) { return CM_ERROR_NOT_IMPLEMENTED; }
CmResult CCmChannelFile::GetOption(uint32_t, void*) { return CM_ERROR_NOT_IMPLEMENTED; }
CmResult CCmChannelFile::GetUrl(CCmHttpUrl*&) { return CM_ERROR_NOT_IMPLEMENTED; }

CmResult CCmChannelFile::SetOption(uint32_t aCommand, void* aArg) {
  CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
  if (aCommand == CM_OPT_CHANNEL_FILE_SYNC) {
    m_bSync = *static_cast<int*>(aArg);
    return CM_OK;
  }
  CM_WARNING_TRACE_THIS("CCmChannelFile::SetOption, unknow aCommand=" << aCommand << " aArg=" << aArg);
  return CM_ERROR_INVALID_ARG;
}

void CCmChannelFile::Close_i() {
  if (m_pfGet) {
    std::fclose(m_pfGet);
    m_pfGet = nullptr;
  }
}

// The reason is ignored and the sink gets no OnDisconnect for a close it asked for. Cancelling the
// timer stops a read that has not begun; with m_pfGet null again, Init accepts another file.
CmResult CCmChannelFile::Disconnect(CmResult) {
  Close_i();
  m_pSink = nullptr;
  m_Timer.Cancel();
  return CM_OK;
}

int CCmChannelFile::Init(CCmHttpUrl* aUrl) {
  CM_ASSERTE_RETURN(aUrl, 0);
  CM_ASSERTE_RETURN(aUrl->GetScheme() == CCmHttpUrl::s_pszSchemeFile, 0);
  return Init(aUrl->GetPath());
}

int CCmChannelFile::Init(const CCmString& aFileName) {
  // An open file is never replaced: a second Init without a Disconnect returns 0 and leaves the
  // first file as it was.
  CM_ASSERTE_RETURN(!m_pfGet, 0);
  if (aFileName.empty()) return 0;
  m_strFileName = aFileName;
  // Opened without blocking and checked before anything is read: a FIFO
  // would wait for a writer, a device might never end.
  const int fd = ::open(aFileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  // The type is checked on the descriptor, not the path, so it is that of the very file that will
  // be read.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CM_ERROR_TRACE_THIS("CCmChannelFile::Init, m_strFileName=" << aFileName);
    if (fd >= 0) ::close(fd);
    return 0;
  }
  m_pfGet = ::fdopen(fd, "rb");
  if (!m_pfGet) {
    CM_ERROR_TRACE_THIS("CCmChannelFile::Init, m_strFileName=" << aFileName);
    ::close(fd);
    return 0;
  }
  return std::setvbuf(m_pfGet, nullptr, _IONBF, 0) == 0 ? 1 : 0;
}

CmResult CCmChannelFile::AsyncOpen(ICmChannelSink* aSink) {
  CM_ASSERTE_RETURN(m_pfGet, CM_ERROR_NOT_INITIALIZED);
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  m_pSink = aSink;
  // A failed Schedule goes back to the caller. In sync mode the result is CM_OK even if the file
  // is refused; the sink learns that from OnConnect.
  if (!m_bSync) return m_Timer.Schedule(this, CCmTimeValue(0, 0), 1);
  Read_i();
  return CM_OK;
}

void CCmChannelFile::OnTimer(CCmTimerWrapperID*) { Read_i(); }

void CCmChannelFile::Read_i() {
  if (!m_pSink || !m_pfGet) return;
  // The user may release the channel inside a callback.
  AddReference();
  long length = 0;
  // A file of 1048576 bytes passes, one of 1048577 does not. A refused file ends with this
  // OnConnect alone; no OnDisconnect follows.
  if (std::fseek(m_pfGet, 0, SEEK_END) != 0 || (length = std::ftell(m_pfGet)) < 0 || length > kMaxFileSize) {
    if (length < 0) length = 0;
    CM_ERROR_TRACE_THIS("CCmChannelFile::OnTimer, the file size must be less than 1M. lLen=" << length);
    m_pSink->OnConnect(CM_ERROR_NOT_AVAILABLE, this);
    ReleaseReference();
    return;
  }
  m_pSink->OnConnect(CM_OK, this);
  if (!m_pSink || !m_pfGet) {
    ReleaseReference();
    return;
  }
  std::rewind(m_pfGet);
  std::string content;
  content.reserve(static_cast<std::size_t>(length));
  char piece[8192];
  std::size_t got = 0;
  // A short piece ends the loop. At exactly 1048576 bytes, 128 full pieces are followed by one
  // more read: it gets 0 bytes for an unchanged file, while a single extra byte takes content past
  // the bound.
  do {
    got = std::fread(piece, 1, sizeof piece, m_pfGet);
    content.append(piece, got);
  } while (got == sizeof piece && content.size() <= static_cast<std::size_t>(kMaxFileSize));
  if (std::ferror(m_pfGet) || content.size() > static_cast<std::size_t>(kMaxFileSize)) {
    // A read error, or the file grew past the bound since it was measured.
    ICmChannelSink* sink = m_pSink;
    sink->OnDisconnect(CM_ERROR_FAILURE, this);
    ReleaseReference();
    return;
  }
  // The block borrows content's memory, which is gone when this method returns. An empty file
  // still gives one OnReceive, with no bytes.
  CCmMessageBlock mb(static_cast<uint32_t>(content.size()), content.data(), CCmMessageBlock::DONT_DELETE,
                     static_cast<uint32_t>(content.size()));
  m_pSink->OnReceive(mb, this, nullptr);
  if (m_pSink) m_pSink->OnDisconnect(CM_OK, this);
  ReleaseReference();
}
