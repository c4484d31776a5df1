/*
 * Checks the reason tests and the forwarders in this process, and the hard-link answer in child
 * processes. The fixture deletes the coordinator after each test, so the next one starts with a
 * new coordinator, its initial reason and its initial image. The forwarder test then swaps the
 * current image from the initial one to a transaction, an image with a path and finally none, and
 * looks at how the same calls answer each time.
 */
#include <gtest/gtest.h>

#include "KOSQVXUnicodeStringHTab.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSTestProbe.h"

namespace {

// A transaction as the current image: it has no image path.
class TransactionDescriptor : public QvxSessionImageAdapter {
 public:
  // Only the name is overridden, so GetImagePath runs the base class's version, which the test
  // expects to end in E_FAIL.
  KOSUnicodeString GetTransactionName() override { return "T7"; }
};

// An image with a path.
class ImageDescriptor : public QvxSessionImageAdapter {
 public:
  HRESULT GetImagePath(KOSUnicodeString& oPath) override
  {
    oPath = "/images/app_2024";
    return S_OK;
  }
};

class KOSQvxServicesForSIMTest : public testing::Test {
 protected:
  void TearDown() override { QvxSessionCoordinatorInstance::DeleteCoordinator(); }
  // Asks again at each use and makes the coordinator if need be, so no pointer is kept across
  // TearDown.
  KOSQvxBaseSessionCoordinator& Coordinator() { return *QvxSessionCoordinatorInstance::GetCoordinator(); }
};

TEST_F(KOSQvxServicesForSIMTest, ReasonsBeforeInitAndPutAside)
{
  EXPECT_EQ(Coordinator().GetState(), KOSQvxBaseSessionCoordinator::Made);
  // A new coordinator starts as Deactivated, which none of the three tests reports, so all of them
  // are false.
  EXPECT_FALSE(KOSQvxServicesForSIM::IsSessionRecordingActive());
  EXPECT_FALSE(KOSQvxServicesForSIM::IsLocalSaveOutOfOrder());
  EXPECT_FALSE(KOSQvxServicesForSIM::LocalSaveInactivationByCache());
  Coordinator().SetReasonForTest(KOSQvxBaseSessionCoordinator::InactivatedByCache);
  EXPECT_TRUE(KOSQvxServicesForSIM::LocalSaveInactivationByCache());
  // Made active first, so that the last check shows PutLocalSaveAside turning a true answer into
  // false.
  Coordinator().SetReasonForTest(KOSQvxBaseSessionCoordinator::Active);
  EXPECT_TRUE(KOSQvxServicesForSIM::IsSessionRecordingActive());
  EXPECT_EQ(KOSQvxServicesForSIM::PutLocalSaveAside(), S_OK);
  EXPECT_TRUE(KOSQvxServicesForSIM::IsLocalSaveOutOfOrder());
  EXPECT_FALSE(KOSQvxServicesForSIM::IsSessionRecordingActive());
}

TEST_F(KOSQvxServicesForSIMTest, ForwardersOnEachKindOfCurrentImage)
{
  // Local save off: the no-local-save image answers its defaults.
  ImageType status;
  // Starts non-empty so that the check below proves GetImagePath clears the caller's string even
  // when it fails.
  KOSUnicodeString path = "stale";
  // E_NOTIMPL shows that the call reached an adapter; without one, Forward would have answered
  // E_FAIL.
  EXPECT_EQ(KOSQvxServicesForSIM::GetImageStatus(status), E_NOTIMPL);
  EXPECT_EQ(KOSQvxServicesForSIM::GetImagePath(path), E_FAIL);
  EXPECT_TRUE(path.IsEmpty());
  KOSQvxEditorRegistry* registry = KOSQvxServicesForSIM::GetEditorRegistry();
  ASSERT_NE(registry, nullptr);
  // The registry came with a reference for the caller, given back here.
  registry->Release();

  // A transaction: no image path, its own name.
  Coordinator().SetCurrentImage(KOSQvxSessionImageDescriptor_var(new TransactionDescriptor));
  EXPECT_EQ(KOSQvxServicesForSIM::GetImagePath(path), E_FAIL);
  EXPECT_TRUE(path.IsEmpty());
  EXPECT_EQ(KOSQvxServicesForSIM::GetTransactionName(), KOSUnicodeString("T7"));

  Coordinator().SetCurrentImage(KOSQvxSessionImageDescriptor_var(new ImageDescriptor));
  EXPECT_EQ(KOSQvxServicesForSIM::GetImagePath(path), S_OK);
  EXPECT_EQ(path, KOSUnicodeString("/images/app_2024"));

  // No image at all: every forwarder E_FAIL, registries null, empty name.
  Coordinator().SetCurrentImage({});
  KOSQVXUnicodeStringHTab table(10);
  unsigned char flag = 0;
  KOSUnicodeString name = "stale";
  // The initialisers run in order, so each forwarder has been called before the first result is
  // checked.
  const HRESULT answers[] = {
      KOSQvxServicesForSIM::GetImageStatus(status),
      KOSQvxServicesForSIM::GetLoginInfos(table),
      KOSQvxServicesForSIM::GetSessionPreviewFilePath(path),
      KOSQvxServicesForSIM::GetTOSFilePath(path),
      KOSQvxServicesForSIM::GetUFOFilePath(path),
      KOSQvxServicesForSIM::IsSessionInitializedFromHibernatedSession(flag),
      KOSQvxServicesForSIM::SetCurrentTransactionRestorable(),
      KOSQvxServicesForSIM::SetImageBroken(),
      KOSQvxServicesForSIM::SetImageValidity(1),
      KOSQvxServicesForSIM::SetImageValidity(1, 2, 3),
      KOSQvxServicesForSIM::SetLoginInfos(table),
      KOSQvxServicesForSIM::SetStatusInUse(),
      KOSQvxServicesForSIM::GetImagePath(path),
      KOSQvxServicesForSIM::GetTransactionName(name),
  };
  for (HRESULT hr : answers) EXPECT_EQ(hr, E_FAIL);
  // The name held "stale" before the call, so this shows it is cleared even without an adapter.
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(KOSQvxServicesForSIM::GetEditorRegistry(), nullptr);
  EXPECT_EQ(KOSQvxServicesForSIM::GetInfraEditorRegistry(), nullptr);
  KOSQvxSessionImageDescriptor_var holder;
  EXPECT_EQ(KOSQvxSessionImageAccess::GetCurrentImageAdapter(holder), nullptr);
}

// The hard-link answer is decided once per process: one child per case.
TEST(KOSQvxServicesForSIMHardLink, AnswersByLocalSaveState)
{
  // In the "off" row the third question is refused and the fourth is answered from the remembered
  // refusal, hence four answers but only three queries. In the "active" row the flag is false from
  // the start, so the query never runs.
  const struct {
    const char* state;
    const char* out;
  } rows[] = {
      {"active", "answers=0000 asked=0\n"},     // never asked while local save is active
      {"off", "answers=1100 asked=3\n"},        // asked; false for good once a URL says no
  };
  for (const auto& row : rows) {
    // The probe replaces the vault query with one that refuses on its third call, and prints the
    // answers and the count as one line.
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_session_probe"), {"hardlink", row.state});
    EXPECT_EQ(r.out, row.out) << row.state << "\n" << r.Describe();
  }
}

}  // namespace
