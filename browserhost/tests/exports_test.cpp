// Loads the shared library the way the client does and drives its exports.
#include <gtest/gtest.h>

#include <memory>

#include "browserhost/class_factory.h"
#include "browserhost/ids.h"
#include "platform/module.h"

namespace {

using GetIdFn = GUID (*)();
using GetClassObjectFn = std::int32_t (*)(GUID, GUID, IWv2ClassFactory**);
using CanUnloadFn = std::int32_t (*)();

// Each test opens the library anew and reaches it only through looked-up symbols. The three
// function pointers lead into library_, so they must not be called once it has been released.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    library_ = platform::module::Library::open(BROWSERHOST_LIBRARY, &error);
    ASSERT_NE(library_, nullptr) << error;
    get_id_ = reinterpret_cast<GetIdFn>(library_->symbol("DllEBGetId"));
    get_class_object_ = reinterpret_cast<GetClassObjectFn>(library_->symbol("DllEBGetClassObject"));
    can_unload_ = reinterpret_cast<CanUnloadFn>(library_->symbol("DllEBCanUnloadNow"));
    // A fatal failure in SetUp keeps the test body from running, so the tests call these pointers
    // without checking them again.
    ASSERT_NE(get_id_, nullptr);
    ASSERT_NE(get_class_object_, nullptr);
    ASSERT_NE(can_unload_, nullptr);
  }
  std::unique_ptr<platform::module::Library> library_;
  GetIdFn get_id_ = nullptr;
  GetClassObjectFn get_class_object_ = nullptr;
  CanUnloadFn can_unload_ = nullptr;
};

TEST_F(Exports, OnlyTheThreeEntryPointsAreExported) {
  // The lookup takes the mangled name, here ClassFactoryImpl::CreateSettings(); null means the
  // library doesn't offer that symbol.
  EXPECT_EQ(library_->symbol("_ZN16ClassFactoryImpl14CreateSettingsEv"), nullptr);
  // Nor what it links from common/ (parlune::crypto::new_digest_context, parlune::tasks::TaskRunner::stop).
  EXPECT_EQ(library_->symbol("_ZN7parlune6crypto18new_digest_contextEv"), nullptr);
  EXPECT_EQ(library_->symbol("_ZN7parlune5tasks10TaskRunner4stopEv"), nullptr);
  EXPECT_TRUE(SameGuid(get_id_(), browserhost::kModuleId));
}

TEST_F(Exports, WrongIdsLeaveTheOutPointerAlone) {
  GUID other = browserhost::kFactoryClassId;
  // One flipped bit in the last byte gives an id that a comparison stopping short of the end would
  // still accept.
  other.Data4[7] ^= 1;
  // This pointer is only compared, never followed. It is not null, so that an export which cleared
  // the out pointer on failure would show.
  auto* sentinel = reinterpret_cast<IWv2ClassFactory*>(0x1234);
  IWv2ClassFactory* out = sentinel;
  EXPECT_EQ(get_class_object_(other, browserhost::kFactoryInterfaceId, &out), 0);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(get_class_object_(browserhost::kFactoryClassId, other, &out), 0);
  EXPECT_EQ(out, sentinel);
  // Both ids are known here but swapped: each counts only in its own position.
  EXPECT_EQ(get_class_object_(browserhost::kFactoryInterfaceId, browserhost::kFactoryClassId, &out), 0);
  EXPECT_EQ(out, sentinel);
}

TEST_F(Exports, FactoriesAreIndependent) {
  IWv2ClassFactory* first = nullptr;
  IWv2ClassFactory* second = nullptr;
  ASSERT_EQ(get_class_object_(browserhost::kFactoryClassId, browserhost::kFactoryInterfaceId, &first), 1);
  ASSERT_EQ(get_class_object_(browserhost::kFactoryClassId, browserhost::kFactoryInterfaceId, &second), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  auto settings = first->CreateSettings();
  EXPECT_TRUE(first->Dispose());
  // What the disposed factory made keeps working, and so does the other factory.
  settings->SetFlag1(false);
  EXPECT_FALSE(settings->GetFlag1());
  // The second factory takes settings made by the first, and a context can be made without an
  // installer.
  auto context = second->CreateBrowserContext(settings, nullptr);
  EXPECT_EQ(context->GetSettings(), settings);
  EXPECT_TRUE(second->Dispose());
}

TEST_F(Exports, CanUnloadNowAlwaysAnswersYes) {
  EXPECT_EQ(can_unload_(), 1);
  EXPECT_EQ(can_unload_(), 1);
}

}  // namespace
