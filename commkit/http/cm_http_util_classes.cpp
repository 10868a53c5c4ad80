/*
 * Maps HTTP names to shared atoms, which are small objects around a text pointer, ignoring ASCII
 * case. Names from the fixed list are inserted on the first lookup, and unknown ones can be added
 * at run time. Resolve does the work for both public lookups, under m_Mutex, which guards the
 * table, the counters and the store of added texts. An atom does not own its text, so added texts
 * are kept until the process ends.
 */
#include "commkit/http/cm_http_util_classes.h"

#include <deque>
#include <string>

#include "commkit/core/kvotrace.h"
#include "platform/no_destructor.h"

namespace {

// Folds A to Z only and does not depend on the locale; bytes from 0x80 up stay as they are.
unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool TextEqualsIgnoreCase(const char* a, const char* b) {
  a = a ? a : "";
  b = b ? b : "";
  for (;; ++a, ++b) {
    const unsigned char ca = FoldAscii(static_cast<unsigned char>(*a));
    const unsigned char cb = FoldAscii(static_cast<unsigned char>(*b));
    // Comparing before the end test stops at the shorter text's NUL, so neither pointer runs past
    // its end. A null text counts as empty.
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// Texts added at run time. Atoms point into them for as long as the process
// runs, also after the table itself was cleaned up; a deque never moves its
// elements. Never destroyed.
std::deque<std::string>& AddedTexts() {
  static parlune::NoDestructor<std::deque<std::string>> texts;
  return *texts;
}

CCmString TrimSpaces(const CCmString& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == CCmString::npos) return CCmString();
  const std::size_t last = text.find_last_not_of(' ');
  return CCmString(text.substr(first, last - first + 1));
}

}  // namespace

// Must fold just as TextEqualsIgnoreCase does: "Host" and "host" are then neither less than the
// other, so an ordered lookup takes them as one name.
bool CCmHttpAtom::operator<(const CCmHttpAtom& other) const {
  const char* a = m_pszText ? m_pszText : "";
  const char* b = other.m_pszText ? other.m_pszText : "";
  for (;; ++a, ++b) {
    const unsigned char ca = FoldAscii(static_cast<unsigned char>(*a));
    const unsigned char cb = FoldAscii(static_cast<unsigned char>(*b));
    if (ca != cb) return ca < cb;
    if (ca == 0) return false;
  }
}

bool CCmAtomTablesFind::operator()(const CCmHttpAtom& atom) const { return TextEqualsIgnoreCase(atom.get(), m_Key.get()); }

// The same list is expanded here into definitions and in BuildTable_l into inserts, so a name
// added to the list gets both.
#define CM_HTTP_ATOM_DEFINE(member, text) const CCmHttpAtom CCmHttpAtomList::member(text);
CM_HTTP_ATOM_LIST(CM_HTTP_ATOM_DEFINE)
#undef CM_HTTP_ATOM_DEFINE

CCmHttpAtomList* CCmHttpAtomList::Instance() { return CCmSingletonT<CCmHttpAtomList>::Instance(); }

CCmHttpAtomList::~CCmHttpAtomList() = default;

// The caller must hold m_Mutex, as Resolve does.
void CCmHttpAtomList::BuildTable_l() {
#define CM_HTTP_ATOM_INSERT(member, text) m_Atoms.insert(member);
  CM_HTTP_ATOM_LIST(CM_HTTP_ATOM_INSERT)
#undef CM_HTTP_ATOM_INSERT
  m_bTableBuilt = 1;
}

CCmHttpAtom CCmHttpAtomList::ResolveAtom(const CCmString& name, int bAdd) { return Resolve(name, bAdd, false); }

CCmHttpAtom CCmHttpAtomList::ResolveReceivedAtom(const CCmString& name) { return Resolve(name, 1, true); }

std::size_t CCmHttpAtomList::GetAddedCount() {
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  return m_nAdded;
}

CCmHttpAtom CCmHttpAtomList::Resolve(const CCmString& name, int bAdd, bool received) {
  const CCmString value = TrimSpaces(name);
  if (value.empty()) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: !strValue.empty()");
    return CCmHttpAtom();
  }
  // A name holding a line end or NUL could never be written into a head
  // safely, and a NUL would cut the interned text short.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != CCmString::npos) {
    CM_WARNING_TRACE("CCmHttpAtomList::ResolveAtom, name holds CR, LF or NUL, length=" << value.size());
    return CCmHttpAtom();
  }

  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  if (!m_bTableBuilt) BuildTable_l();

  // This atom points into the local value and serves only for the search. The stored atom is
  // returned instead, as its text outlives this call.
  const auto found = m_Atoms.find(CCmHttpAtom(value.c_str()));
  if (found != m_Atoms.end()) return *found;
  if (!bAdd) return CCmHttpAtom();
  if (value.size() > kMaxAtomLength) {
    CM_WARNING_TRACE("CCmHttpAtomList::ResolveAtom, name too long, length=" << value.size());
    return CCmHttpAtom();
  }
  if (received) {
    // Only names that arrive through ResolveReceivedAtom use up this quota, so received data
    // cannot grow the table without limit. A name already in the table was returned above and
    // still resolves when the quota is used up.
    if (m_nReceivedAdded >= kMaxReceivedAtoms) {
      CM_WARNING_TRACE("CCmHttpAtomList::ResolveAtom, received name skipped, table full, length=" << value.size()
                                                                                                  << " added="
                                                                                                  << m_nAdded);
      return CCmHttpAtom();
    }
    ++m_nReceivedAdded;
  }
  std::deque<std::string>& texts = AddedTexts();
  texts.emplace_back(value);
  // Must point at the stored copy: the deque leaves its elements in place when it grows at the
  // end, so even a short text held inside the string object keeps its address.
  const CCmHttpAtom atom(texts.back().c_str());
  m_Atoms.insert(atom);
  ++m_nAdded;
  return atom;
}
