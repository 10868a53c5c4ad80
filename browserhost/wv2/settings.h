// The values with which the client configures the browsers it creates. String
// values are shared, not copied: a setter keeps the caller's pointer, so later
// changes through it are seen by the next browser that reads the settings. An
// empty pointer reads as the empty text. No lock: filled before use.
#ifndef BROWSERHOST_WV2_SETTINGS_H_
#define BROWSERHOST_WV2_SETTINGS_H_

#include <memory>
#include <string>

namespace wv2 {

using SharedText = std::shared_ptr<std::wstring>;

class Settings {
 public:
  virtual ~Settings() = default;
  virtual bool GetFlag1() = 0;
  virtual void SetFlag1(bool value) = 0;
  virtual bool GetFlag2() = 0;
  virtual void SetFlag2(bool value) = 0;
  virtual bool GetFlag3() = 0;
  virtual void SetFlag3(bool value) = 0;
  virtual SharedText GetWebViewName() = 0;
  virtual void SetWebViewName(SharedText value) = 0;
  virtual bool GetFlag4() = 0;
  virtual void SetFlag4(bool value) = 0;
  virtual SharedText GetText1() = 0;
  virtual void SetText1(const SharedText& value) = 0;
  virtual SharedText GetText2() = 0;
  virtual void SetText2(const SharedText& value) = 0;
  virtual SharedText GetBrowserFolder() = 0;
  virtual void SetBrowserFolder(const SharedText& value) = 0;
  virtual SharedText GetUserDataFolder() = 0;
  virtual void SetUserDataFolder(const SharedText& value) = 0;
  virtual SharedText GetLanguage() = 0;
  virtual void SetLanguage(const SharedText& value) = 0;
};

class SettingsImpl : public Settings {
 public:
  SettingsImpl();
  bool GetFlag1() override { return Flag1; }
  void SetFlag1(bool value) override { Flag1 = value; }
  bool GetFlag2() override { return Flag2; }
  void SetFlag2(bool value) override { Flag2 = value; }
  bool GetFlag3() override { return Flag3; }
  void SetFlag3(bool value) override { Flag3 = value; }
  SharedText GetWebViewName() override { return WebViewName; }
  void SetWebViewName(SharedText value) override { WebViewName = std::move(value); }
  bool GetFlag4() override { return Flag4; }
  void SetFlag4(bool value) override { Flag4 = value; }
  SharedText GetText1() override { return Text1; }
  void SetText1(const SharedText& value) override { Text1 = value; }
  SharedText GetText2() override { return Text2; }
  void SetText2(const SharedText& value) override { Text2 = value; }
  SharedText GetBrowserFolder() override { return BrowserFolder; }
  void SetBrowserFolder(const SharedText& value) override { BrowserFolder = value; }
  SharedText GetUserDataFolder() override { return UserDataFolder; }
  void SetUserDataFolder(const SharedText& value) override { UserDataFolder = value; }
  SharedText GetLanguage() override { return Language; }
  void SetLanguage(const SharedText& value) override { Language = value; }

 private:
  bool Flag1;
  bool Flag2;
  bool Flag3;
  SharedText WebViewName;
  bool Flag4;
  SharedText Text1;
  SharedText Text2;
  SharedText BrowserFolder;
  SharedText UserDataFolder;
  SharedText Language;
};

// The text of a shared string; an empty pointer is the empty text.
inline std::wstring TextOf(const SharedText& text) { return text ? *text : std::wstring(); }

}  // namespace wv2

#endif  // BROWSERHOST_WV2_SETTINGS_H_
