/*
 * Makes one image by class name through the component registry and calls it through its adapter
 * base, to fix what the defaults answer. Most slots must return E_NOTIMPL, while a few getters
 * have a real answer: an empty value, S_FALSE or a registry. The registries come back with an
 * added reference, so the test counts and releases them by hand.
 */
#include <gtest/gtest.h>

#include "KOSComponentRegistry.h"
#include "KOSQVXUnicodeStringHTab.h"
#include "KOSQvxEditorRegistry.h"
#include "KOSQvxSessionImageDescriptor.h"

namespace {

// Every slot of the defaults, on the image made by class name.
TEST(QvxSessionImageAdapter, DefaultsOfTheNoLocalSaveImage)
{
  KOSQvxSessionImageDescriptor_var made;
  ASSERT_EQ(KOSInstantiateComponent("QvxNoLocalSaveImage", IID_KOSQvxSessionImageDescriptor, made.ReceiveVoid()),
            S_OK);
  ASSERT_TRUE(made);
  EXPECT_STREQ(made->IsA(), "QvxNoLocalSaveImage");
  EXPECT_EQ(made->IsAKindOf("QvxSessionImageAdapter"), 1);
  // static_cast does no check at run time; it relies on the class kind confirmed on the line
  // above.
  auto* image = static_cast<QvxSessionImageAdapter*>(made.get());

  KOSTime creation, modification;
  ImageType status;
  // text starts filled so that the emptying done by GetImagePath further down can be seen.
  KOSUnicodeString text = "stale", a, b, c;
  std::int32_t size = 0;
  KOSQVXUnicodeStringHTab table(10);
  unsigned char flag = 0;
  // The slots are called while this array is initialised, in row order, so every call has been
  // made before the first result is compared.
  const struct {
    const char* slot;
    HRESULT hr;
  } rows[] = {
      {"GetTimes", image->GetTimes(creation, modification)},
      {"GetImageStatus", image->GetImageStatus(status)},
      {"GetName", image->GetName(a)},
      {"GetSizeKB", image->GetSizeKB(size)},
      {"GetSessionPreviewFilePath", image->GetSessionPreviewFilePath(a)},
      {"GetLoginParts", image->GetLoginParts(a, b, c, a)},
      {"GetLoginInfos", image->GetLoginInfos(table)},
      {"Hibernate", image->Hibernate()},
      {"SetImageName", image->SetImageName("n")},
      {"Unused16", image->Unused16()},
      {"GetTOSFilePath", image->GetTOSFilePath(a)},
      {"GetUFOFilePath", image->GetUFOFilePath(a)},
      {"SetStatusInUse", image->SetStatusInUse()},
      {"SetImageBroken", image->SetImageBroken()},
      {"SetImageValidity1", image->SetImageValidity(1)},
      {"SetImageValidity3", image->SetImageValidity(1, 2, 3)},
      {"SetLoginInfos", image->SetLoginInfos(table)},
      {"SetCurrentTransactionRestorable", image->SetCurrentTransactionRestorable()},
      {"IsSessionInitializedFromHibernatedSession", image->IsSessionInitializedFromHibernatedSession(flag)},
  };
  for (const auto& row : rows) EXPECT_EQ(row.hr, E_NOTIMPL) << row.slot;

  EXPECT_FALSE(image->GetImage());
  EXPECT_TRUE(image->GetTransactionName().IsEmpty());
  const KOSUuid id;
  KOSUuid out = id;
  // S_FALSE here must leave the argument untouched: out starts as a copy of id and must still
  // equal it. GetImagePath also returns S_FALSE, yet it empties its argument.
  EXPECT_EQ(image->GetLocalSaveId(out), S_FALSE);
  EXPECT_EQ(out, id);
  EXPECT_EQ(image->GetImagePath(text), S_FALSE);
  EXPECT_TRUE(text.IsEmpty());

  // Each registry handed out with one more reference, and distinct.
  KOSQvxEditorRegistry* editors = image->GetEditorRegistry();
  KOSQvxEditorRegistry* infra = image->GetInfraEditorRegistry();
  EXPECT_NE(editors, infra);
  EXPECT_EQ(editors->AddRef(), 3u);  // the image's, ours, this one
  editors->Release();
  EXPECT_EQ(infra->AddRef(), 3u);
  infra->Release();
  // These give back the references added by the two getters; the Release calls before them only
  // undid the probing AddRef.
  editors->Release();
  infra->Release();

  KOSQvxSessionImageChooserAdaptor chooser;
  EXPECT_EQ(chooser.ChooseImage({}, nullptr), E_NOTIMPL);
}

}  // namespace
