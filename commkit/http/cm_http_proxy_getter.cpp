/*
 * Turns two kinds of proxy text into single candidates: a manually configured server string with a
 * bypass list, and the result string of a PAC script. For the manual settings, StartUp and
 * SetByPass store the texts, Reset rewinds the walk, and one GetNextProxyInfo call then either
 * files a direct connection for a bypassed host or files the servers found through the source
 * host. The walk position in m_nWalkState links these methods, and 5 means finished until the next
 * Reset. The PAC parser stands apart and moves a cursor through its text, giving one usable entry
 * per call.
 */
#include "commkit/http/cm_http_proxy_getter.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <arpa/inet.h>

#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_inet_addr.h"

namespace {

// atoi semantics on the digits that lead the text, cut to 16 bits.
uint16_t LeadingNumber(std::string_view text) {
  // Unsigned, so a very long row of digits wraps instead of overflowing with undefined behaviour.
  // Text without leading digits gives 0, and "65616" gives 65616 - 65536 = 80.
  uint32_t value = 0;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return static_cast<uint16_t>(value);
}

CCmString TrimBlanks(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return CCmString(text.substr(b, e - b));
}

// The sizes are compared first, which also bounds strncasecmp: a view need not end in a null
// character.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The size test keeps the comparison from reading past the end of a text shorter than the word.
bool StartsNoCase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0;
}

// The cast is needed because isspace is undefined for negative values, which a plain char above
// 127 can have.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

CCmHttpProxyInfoGetterManual::CCmHttpProxyInfoGetterManual(ICmHttpProxySourceHost* aManager) : m_pManager(aManager) {}

CCmHttpProxyInfoGetterManual::~CCmHttpProxyInfoGetterManual() = default;

// The text is stored even when it is empty and the call fails. It is kept whole; GetNextServer
// searches it anew at each step.
long CCmHttpProxyInfoGetterManual::StartUp(const CCmString& aData) {
  m_strServers = aData;
  return aData.empty() ? CM_ERROR_INVALID_ARG : CM_OK;
}

// Replaces the earlier list. Runs of separators count as one, so "a.com; .b.com" gives the two
// entries "a.com" and ".b.com", and an empty pattern is never stored.
void CCmHttpProxyInfoGetterManual::SetByPass(const CCmString& aText, int aMode) {
  m_nByPassMode = aMode;
  m_strByPass = aText;
  m_ByPass.clear();
  const char* kSeparators = ",; \t\r\n\v\f";
  std::size_t pos = 0;
  while (pos < aText.size()) {
    const std::size_t start = aText.find_first_not_of(kSeparators, pos);
    if (start == CCmString::npos) break;
    std::size_t end = aText.find_first_of(kSeparators, start);
    if (end == CCmString::npos) end = aText.size();
    CByPassEntry entry;
    entry.m_strPattern = aText.substr(start, end - start);
    const std::size_t colon = entry.m_strPattern.rfind(':');
    if (colon != CCmString::npos) entry.m_wPort = LeadingNumber(std::string_view(entry.m_strPattern).substr(colon + 1));
    m_ByPass.push_back(std::move(entry));
    pos = end;
  }
}

// Rewinds the walk to its first step, whatever the host and port. Without it a finished walk keeps
// answering NEXT_NONE.
int CCmHttpProxyInfoGetterManual::Reset(const CCmString& /*aHost*/, unsigned short /*aPort*/) {
  m_nWalkState = 1;
  return 1;
}

// Compares with regard to case and knows '*' as the only wildcard. While star is set, the host is
// scanned for the pattern character after the star; each place where it is found is put on marks
// as a point to come back to.
bool CCmHttpProxyInfoGetterManual::GlobMatch(const CCmString& aPattern, const CCmString& aHost) {
  if (aHost.empty()) return aPattern.empty();
  std::size_t p = 0;
  std::size_t h = 0;
  bool star = false;
  // Positions where a star run's next character met the host; a later
  // difference resumes from the last one, one host character further on.
  std::vector<std::pair<std::size_t, std::size_t>> marks;
  for (;;) {
    if (h == aHost.size()) return p == aPattern.size();
    if (p == aPattern.size()) return false;
    if (aPattern[p] == '*') {
      while (p < aPattern.size() && aPattern[p] == '*') ++p;
      // A star at the end takes the rest of the host, which is at least one character, since h is
      // still inside the host here.
      if (p == aPattern.size()) return true;
      star = true;
      continue;
    }
    if (star) {
      if (aPattern[p] == aHost[h]) {
        marks.emplace_back(p, h);
        star = false;
        ++p;
        ++h;
      } else {
        ++h;
      }
    } else if (aPattern[p] == aHost[h]) {
      ++p;
      ++h;
    } else {
      // With no mark left there is no star to stretch. Otherwise the star swallows one more
      // character: "*ab" against "aab" first pairs 'a' with host position 0, fails on 'b', resumes
      // at position 1 and matches. A mark is removed before its retry and any new one lies further
      // on, so the loop ends.
      if (marks.empty()) return false;
      const auto [mp, mh] = marks.back();
      marks.pop_back();
      p = mp;
      h = mh + 1;
      star = true;
    }
  }
}

bool CCmHttpProxyInfoGetterManual::SuffixOrNetworkMatch(const CByPassEntry& aEntry, const CCmString& aHost,
                                                        unsigned short aPort) {
  const CCmString& pattern = aEntry.m_strPattern;
  const std::size_t slash = pattern.find('/');
  if (slash == CCmString::npos) {
    // Port 0 in an entry stands for any port.
    if (aEntry.m_wPort != 0 && aEntry.m_wPort != aPort) return false;
    // Also protects the subtraction below: the host is at least as long as the suffix, so the
    // unsigned difference cannot wrap.
    if (aHost.empty() || aHost.size() < pattern.size()) return false;
    if (!pattern.empty() && (pattern[0] == '.' || pattern[0] == '*')) {
      const std::string_view suffix = pattern[0] == '*' ? std::string_view(pattern).substr(1) : std::string_view(pattern);
      const std::string_view tail = std::string_view(aHost).substr(aHost.size() - suffix.size());
      CM_INFO_TRACE("CKvoHMozillaByPass::operator () CCmHttpProxyInfoGetterManual::CByPassEntry to match byPassPatern = "
                    << tail << ", host = " << aHost);
      return EqualNoCase(suffix, tail);
    }
    return EqualNoCase(pattern, aHost);
  }
  const CCmString address = TrimBlanks(std::string_view(pattern).substr(0, slash));
  const CCmString bitsText = TrimBlanks(std::string_view(pattern).substr(slash + 1));
  uint32_t bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') break;
    bits = bits * 10 + static_cast<uint32_t>(c - '0');
    // Capping at each digit keeps a long number from overflowing: "100" goes 1, 10, 100 and
    // becomes 32.
    if (bits > 32) bits = 32;
  }
  // Numeric addresses only: a bypass check never starts a name look-up, so a
  // host name holds no address here and matches no network.
  uint32_t hostAddr = 0;
  uint32_t netAddr = 0;
  if (!CCmInetAddr::IpAddrStringTo4Bytes(aHost.c_str(), hostAddr)) hostAddr = 0;
  if (!CCmInetAddr::IpAddrStringTo4Bytes(address.c_str(), netAddr)) netAddr = 0;
  // Both ends are handled apart because shifting a 32-bit value by 32 is undefined. For 8 bits, 1
  // << 24 less 1 is 0x00FFFFFF, and its complement 0xFF000000 is the mask.
  const uint32_t maskHost = bits == 0 ? 0u : (bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1u));
  const uint32_t mask = htonl(maskHost);
  // A masked host of zero never matches. That keeps a host name, whose address was set to 0 above,
  // from matching an entry whose own address could not be read either. It also means that a /0
  // entry matches nothing.
  const bool matched = (hostAddr & mask) != 0 && (hostAddr & mask) == (netAddr & mask);
  if (matched) {
    CM_INFO_TRACE("CKvoHMozillaByPass::operator () CCmHttpProxyInfoGetterManual::CByPassEntry matched byPassPatern = "
                  << address << ", host = " << aHost);
  } else {
    CM_INFO_TRACE("CKvoHMozillaByPass::operator () CCmHttpProxyInfoGetterManual::CByPassEntry unmatched byPassPatern = "
                  << address << ", host = " << aHost);
  }
  return matched;
}

// Mode 1 compares by wildcard and ignores the port; any other mode uses the suffix and network
// rules. The first hit decides, and an empty list bypasses nothing.
bool CCmHttpProxyInfoGetterManual::IsByPass(const CCmString& aHost, unsigned short aPort) const {
  for (const CByPassEntry& entry : m_ByPass) {
    const bool hit = m_nByPassMode == 1 ? GlobMatch(entry.m_strPattern, aHost) : SuffixOrNetworkMatch(entry, aHost, aPort);
    if (hit) return true;
  }
  return false;
}

// Tries the schemes in the state order 1, 0, 2, 3, 4 and stops at 5. The state advances before a
// value is returned, so the next call goes on with the next scheme. For "http=a:80;socks=b:1080"
// the first call gives "a:80", the second passes over three schemes and gives "b:1080" as SOCKS4.
// aType is overwritten for skipped schemes too and means something only with a non-empty result.
CCmString CCmHttpProxyInfoGetterManual::GetNextServer(CCmHttpProxyInfo::PROXY_TYPE& aType) {
  const auto valueAfter = [this](const char* marker) -> CCmString {
    const std::size_t at = m_strServers.find(marker);
    if (at == CCmString::npos) return CCmString();
    const std::size_t start = at + std::strlen(marker);
    std::size_t end = m_strServers.find(';', start);
    if (end == CCmString::npos) end = m_strServers.size();
    return m_strServers.substr(start, end - start);
  };
  while (m_nWalkState != 5) {
    CCmString value;
    switch (m_nWalkState) {
      case 1:
        value = valueAfter("http=");
        aType = CCmHttpProxyInfo::PROXY_HTTP;
        m_nWalkState = 0;
        break;
      case 0:
        value = valueAfter("https=");
        aType = CCmHttpProxyInfo::PROXY_HTTPS;
        m_nWalkState = 2;
        break;
      case 2:
        value = valueAfter("ftp=");
        aType = CCmHttpProxyInfo::PROXY_FTP;
        m_nWalkState = 3;
        break;
      case 3:
        value = valueAfter("gopher=");
        aType = CCmHttpProxyInfo::PROXY_GOPHER;
        m_nWalkState = 4;
        break;
      default:
        // Only one SOCKS entry is used: where "socks=" is present, "socks5=" is not looked at.
        if (m_strServers.find("socks=") != CCmString::npos) {
          value = valueAfter("socks=");
          aType = CCmHttpProxyInfo::PROXY_SOCKS4;
        } else {
          value = valueAfter("socks5=");
          aType = CCmHttpProxyInfo::PROXY_SOCKS5;
        }
        m_nWalkState = 5;
        break;
    }
    if (!value.empty()) return value;
  }
  return CCmString();
}

ICmHttpProxyInfoGetter::NextReturn CCmHttpProxyInfoGetterManual::GetNextProxyInfo(const CCmString& aHost,
                                                                                  unsigned short aPort,
                                                                                  CCmHttpProxyInfo*& aOut) {
  // The walk was finished by an earlier call, so the sequence ends here.
  if (m_nWalkState == 5) return NEXT_NONE;
  ICmHttpProxySourceHost* manager = m_pManager ? m_pManager : CmHttpProxySourceHost();
  CM_ASSERTE_RETURN(manager, NEXT_NONE);
  // Each filing hands out one reference; only the last one reaches the
  // caller, so the earlier ones are given back here.
  const auto file = [&](const CCmString& text, CCmHttpProxyInfo::PROXY_TYPE type) {
    // A non-null aOut is released even on the first filing, so the caller must pass null or a
    // reference it is ready to give up.
    if (aOut) {
      aOut->ReleaseReference();
      aOut = nullptr;
    }
    manager->CreateProxyInfo(aHost, text, type, aOut);
  };
  if (IsByPass(aHost, aPort)) {
    CM_INFO_TRACE("CCmHttpProxyInfoGetterManual::GetNextProxyInfo, IsByPass. aHost=" << aHost << " aPort=" << aPort);
    file("DIRECT", CCmHttpProxyInfo::PROXY_DIRECT);
    // Ends the walk, so the configured servers are not offered for a bypassed host.
    m_nWalkState = 5;
    return NEXT_OK;
  }
  for (;;) {
    CCmHttpProxyInfo::PROXY_TYPE type = CCmHttpProxyInfo::PROXY_HTTP;
    CCmString entry = GetNextServer(type);
    // GetNextServer returns an empty text only once the state is 5, so leaving the loop also
    // finishes the walk.
    if (entry.empty()) break;
    const std::size_t scheme = entry.find("//");
    if (scheme != CCmString::npos) entry.erase(0, scheme + 2);
    file(entry, type);
  }
  return NEXT_OK;
}

// The text is read in place, not copied, so it must stay valid while entries are being fetched. A
// nonzero aOwn hands it over to the destructor, which uses free; such a text has to come from
// malloc or its relatives.
CPacResultAnaly::CPacResultAnaly(char* aText, int aOwn) : m_pText(aText), m_pCursor(aText), m_bOwn(aOwn) {}

CPacResultAnaly::~CPacResultAnaly() {
  if (m_bOwn && m_pText) std::free(m_pText);
}

// "PROXY a:80; SOCKS b:1080; DIRECT" gives an HTTP, a SOCKS4 and a direct entry in three calls,
// and the fourth returns false. Entries of another form are passed over, and a null text holds
// none.
bool CPacResultAnaly::GetNextProxy(CCmString& aHost, CCmHttpProxyInfo::PROXY_TYPE& aType) {
  for (;;) {
    if (!m_pCursor || !*m_pCursor) return false;
    while (*m_pCursor && (IsSpace(*m_pCursor) || *m_pCursor == ';')) ++m_pCursor;
    if (!*m_pCursor) return false;
    const char* end = std::strchr(m_pCursor, ';');
    if (!end) end = m_pCursor + std::strlen(m_pCursor);
    std::string_view entry(m_pCursor, static_cast<std::size_t>(end - m_pCursor));
    // Moved before the entry is examined, so an entry that gets skipped still brings the loop
    // forward. The cursor rests on the ';', which the next round steps over.
    m_pCursor = const_cast<char*>(end);
    if (StartsNoCase(entry, "DIRECT")) {
      std::string_view rest = entry.substr(6);
      while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) {
        aHost = "DIRECT";
        aType = CCmHttpProxyInfo::PROXY_DIRECT;
        return true;
      }
      // Anything but blanks after the word, as in "DIRECT x", rules the entry out.
      continue;
    }
    const bool socks = StartsNoCase(entry, "SOCKS");
    // The keyword must be followed by a blank, so "SOCKS5 b:1080" is not taken as a SOCKS entry.
    // The length test comes before the access to entry[5].
    if ((socks || StartsNoCase(entry, "PROXY")) && entry.size() > 5 && IsSpace(entry[5])) {
      const CCmString text = TrimBlanks(entry.substr(5));
      if (text.empty()) continue;
      aHost = text;
      // "PROXY DIRECT" names no server and is reported as a direct connection.
      aType = EqualNoCase(text, "DIRECT") ? CCmHttpProxyInfo::PROXY_DIRECT
                                          : (socks ? CCmHttpProxyInfo::PROXY_SOCKS4 : CCmHttpProxyInfo::PROXY_HTTP);
      return true;
    }
  }
}
