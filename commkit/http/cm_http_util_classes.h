// HTTP header atoms.
//
// Every header name and request method the HTTP layer handles is an atom: a
// pointer to one interned, NUL-terminated text. Two atoms name the same
// header exactly when they hold the same pointer, so the heads compare names
// and methods by pointer, never by text. CCmHttpAtomList is the process-wide
// table that interns texts with ASCII case folded: "content-length" resolves
// to the built-in atom whose text is "Content-Length".
//
// Thread safety: the table is guarded by its own mutex; atoms are plain
// values. Texts added at run time live until the process ends, so an atom
// handed out stays valid while the library is loaded.
#ifndef COMMKIT_HTTP_CM_HTTP_UTIL_CLASSES_H_
#define COMMKIT_HTTP_CM_HTTP_UTIL_CLASSES_H_

#include <cstddef>
#include <set>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_string.h"

class CM_EXPORT CCmHttpAtom {
 public:
  // Keeps the pointer as given: no copy, no interning.
  constexpr CCmHttpAtom(const char* text = nullptr) : m_pszText(text) {}  // NOLINT: implicit by design
  constexpr CCmHttpAtom(const CCmHttpAtom&) = default;
  CCmHttpAtom& operator=(const CCmHttpAtom&) = default;
  CCmHttpAtom& operator=(const char* text) {
    m_pszText = text;
    return *this;
  }

  const char* get() const { return m_pszText; }
  operator const char*() const { return m_pszText; }  // NOLINT: implicit by design

  // Identity, not text.
  bool operator==(const CCmHttpAtom& other) const { return m_pszText == other.m_pszText; }
  bool operator!=(const CCmHttpAtom& other) const { return m_pszText != other.m_pszText; }
  // ASCII case-insensitive order of the texts (a null text sorts as empty);
  // orders the table.
  bool operator<(const CCmHttpAtom& other) const;

 private:
  const char* m_pszText;
};

// Finds an atom whose text equals the key's, ignoring ASCII case. Offered to
// callers that search their own containers of atoms.
class CM_EXPORT CCmAtomTablesFind {
 public:
  explicit CCmAtomTablesFind(const CCmHttpAtom& key) : m_Key(key) {}
  bool operator()(const CCmHttpAtom& atom) const;

 private:
  const CCmHttpAtom& m_Key;
};

// The built-in atoms: member name, text. Declaration order is the table's.
#define CM_HTTP_ATOM_LIST(X)                                     \
  X(Accept, "Accept")                                            \
  X(Accept_Charset, "Accept-Charset")                            \
  X(Accept_Encoding, "Accept-Encoding")                          \
  X(Accept_Language, "Accept-Language")                          \
  X(Accept_Ranges, "Accept-Ranges")                              \
  X(Age, "Age")                                                  \
  X(Allow, "Allow")                                              \
  X(Authentication, "Authentication")                            \
  X(Authorization, "Authorization")                              \
  X(Cache_Control, "Cache-Control")                              \
  X(Connection, "Connection")                                    \
  X(Content_Base, "Content-Base")                                \
  X(Content_Encoding, "Content-Encoding")                        \
  X(Content_Language, "Content-Language")                        \
  X(Content_Length, "Content-Length")                            \
  X(Content_Location, "Content-Location")                        \
  X(Content_MD5, "Content-MD5")                                  \
  X(Content_Range, "Content-Range")                              \
  X(Content_Transfer_Encoding, "Content-Transfer-Encoding")      \
  X(Content_Type, "Content-Type")                                \
  X(Date, "Date")                                                \
  X(Derived_From, "Derived-From")                                \
  X(ETag, "Etag")                                                \
  X(Expect, "Expect")                                            \
  X(Expires, "Expires")                                          \
  X(From, "From")                                                \
  X(Forwarded, "Forwarded")                                      \
  X(Host, "Host")                                                \
  X(If_Match, "If-Match")                                        \
  X(If_Match_Any, "If-Match-Any")                                \
  X(If_Modified_Since, "If-Modified-Since")                      \
  X(If_Unmodified_Since, "If-Unmodified-Since")                  \
  X(If_None_Match, "If-None-Match")                              \
  X(If_None_Match_Any, "If-None-Match-Any")                      \
  X(If_Range, "If-Range")                                        \
  X(Keep_Alive, "Keep-Alive")                                    \
  X(Last_Modified, "Last-Modified")                              \
  X(Link, "Link")                                                \
  X(Location, "Location")                                        \
  X(Max_Forwards, "Max-Forwards")                                \
  X(Message_Id, "Message-Id")                                    \
  X(Mime, "Mime")                                                \
  X(Pragma, "Pragma")                                            \
  X(Vary, "Vary")                                                \
  X(Proxy_Authenticate, "Proxy-Authenticate")                    \
  X(Proxy_Authorization, "Proxy-Authorization")                  \
  X(Proxy_Connection, "Proxy-Connection")                        \
  X(Range, "Range")                                              \
  X(Referer, "Referer")                                          \
  X(Retry_After, "Retry-After")                                  \
  X(Server, "Server")                                            \
  X(TE, "TE")                                                    \
  X(Title, "Title")                                              \
  X(Transfer_Encoding, "Transfer-Encoding")                      \
  X(Trailer, "Trailer")                                          \
  X(Upgrade, "Upgrade")                                          \
  X(URI, "URI")                                                  \
  X(User_Agent, "User-Agent")                                    \
  X(Version, "Version")                                          \
  X(Warning, "Warning")                                          \
  X(WWW_Authenticate, "WWW-Authenticate")                        \
  X(Set_Cookie, "Set-Cookie")                                    \
  X(Cookie, "Cookie")                                            \
  X(Options, "OPTIONS")                                          \
  X(Head, "HEAD")                                                \
  X(Post, "POST")                                                \
  X(Put, "PUT")                                                  \
  X(Get, "GET")                                                  \
  X(Index, "INDEX")                                              \
  X(Delete, "DELETE")                                            \
  X(Trace, "TRACE")                                              \
  X(Connect, "CONNECT")                                          \
  X(M_Post, "M-POST")

class CM_EXPORT CCmHttpAtomList {
 public:
#define CM_HTTP_ATOM_DECLARE(member, text) static const CCmHttpAtom member;
  CM_HTTP_ATOM_LIST(CM_HTTP_ATOM_DECLARE)
#undef CM_HTTP_ATOM_DECLARE

  // Texts added at run time from received heads stop here: past it an
  // unknown received name resolves to the empty atom (and is skipped by the
  // heads), so a peer cannot grow the table, which is never freed, without
  // bound.
  static constexpr std::size_t kMaxReceivedAtoms = 1024;
  // A longer name is never interned.
  static constexpr std::size_t kMaxAtomLength = 1024;

  // The process-wide table; null (with an assertion trace) when it cannot be
  // made.
  static CCmHttpAtomList* Instance();

  // The atom of a header name or method: blanks (spaces) trimmed, ASCII case
  // ignored. When the name is unknown and bAdd is non-zero a copy of it is
  // added and returned; else the empty atom. An empty name, or one holding
  // CR, LF or NUL, gives the empty atom.
  CCmHttpAtom ResolveAtom(const CCmString& name, int bAdd);

  // As ResolveAtom with bAdd set, for names that come from a peer: adds only
  // while fewer than kMaxReceivedAtoms were added that way, and traces the
  // skipped name's length (never its text) past that.
  CCmHttpAtom ResolveReceivedAtom(const CCmString& name);

  // Number of texts added at run time (both kinds).
  std::size_t GetAddedCount();

  void CleanupMutex() {}

  CCmHttpAtomList(const CCmHttpAtomList&) = delete;
  CCmHttpAtomList& operator=(const CCmHttpAtomList&) = delete;

 private:
  friend class CCmSingletonT<CCmHttpAtomList>;
  CCmHttpAtomList() = default;
  ~CCmHttpAtomList();

  CCmHttpAtom Resolve(const CCmString& name, int bAdd, bool received);
  void BuildTable_l();

  std::set<CCmHttpAtom> m_Atoms;       // guarded by m_Mutex
  int m_bTableBuilt = 0;               // guarded by m_Mutex
  std::size_t m_nAdded = 0;            // guarded by m_Mutex
  std::size_t m_nReceivedAdded = 0;    // guarded by m_Mutex
  CCmMutexThread m_Mutex;
};

#endif  // COMMKIT_HTTP_CM_HTTP_UTIL_CLASSES_H_
