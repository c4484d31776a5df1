/*
 * Checks the static session-image services against the one coordinator that the process shares.
 * The tests change that coordinator's reason or current image and then ask the services, which are
 * handed neither and must find the new state by themselves. An image's own answer is passed
 * through, while having no image gives a failure code and emptied strings. The last test turns to
 * the default record manager, which lives beside the coordinator. Since this state outlasts a
 * test, the fixture deletes it each time.
 */
#include <gtest/gtest.h>

#include "KOSQVXUnicodeStringHTab.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxEditorRegistry.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSQvxSessionHolders.h"

namespace {

// A transaction as the current image: it has no image path.
class TransactionDescriptor : public QvxSessionImageAdapter {
 public:
  // Nothing else is overridden, so a request for the image path falls to the adapter's default,
  // which the test expects to be E_FAIL with an empty path.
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
  void TearDown() override { QvxSessionCoordinatorInstance::DeleteAll(); }
  // The result is used without a null check because GetCoordinator makes a coordinator when there
  // is none. Ask again after DeleteCoordinator rather than keep the reference, which would then
  // point to a deleted object.
  KOSQvxBaseSessionCoordinator& Coordinator() { return *QvxSessionCoordinatorInstance::GetCoordinator(); }
};

// Sets each reason directly and checks the three questions that depend on it, then reaches the
// put-aside reason through the service itself.
TEST_F(KOSQvxServicesForSIMTest, ReasonsFromConstructionToPutAside)
{
  EXPECT_EQ(Coordinator().GetState(), KOSQvxBaseSessionCoordinator::State_Made);
  EXPECT_EQ(Coordinator().GetReason(), KOSQvxBaseSessionCoordinator::Reason_Deactivated);
  ASSERT_TRUE(Coordinator().GetCurrentImage());
  EXPECT_STREQ(Coordinator().GetCurrentImage()->IsA(), "QvxNoLocalSaveImage");
  const struct {
    int reason;
    // At most one of these is true for a reason, and for Reason_Deactivated none is: being
    // switched off counts neither as out of order nor as inactivated by the cache.
    bool active, outOfOrder, byCache;
  } rows[] = {
      {KOSQvxBaseSessionCoordinator::Reason_Deactivated, false, false, false},
      {KOSQvxBaseSessionCoordinator::Reason_Active, true, false, false},
      {KOSQvxBaseSessionCoordinator::Reason_InactivatedByCache, false, false, true},
      {KOSQvxBaseSessionCoordinator::Reason_PutAside, false, true, false},
  };
  for (const auto& row : rows) {
    Coordinator().SetReasonForTest(row.reason);
    EXPECT_EQ(KOSQvxServicesForSIM::IsSessionRecordingActive(), row.active) << row.reason;
    EXPECT_EQ(KOSQvxServicesForSIM::IsLocalSaveOutOfOrder(), row.outOfOrder) << row.reason;
    EXPECT_EQ(KOSQvxServicesForSIM::LocalSaveInactivationByCache(), row.byCache) << row.reason;
  }
  // The loop ended on Reason_PutAside. Going back to active first makes the checks below depend on
  // PutLocalSaveAside and not on that leftover.
  Coordinator().SetReasonForTest(KOSQvxBaseSessionCoordinator::Reason_Active);
  EXPECT_EQ(KOSQvxServicesForSIM::PutLocalSaveAside(), S_OK);
  EXPECT_TRUE(KOSQvxServicesForSIM::IsLocalSaveOutOfOrder());
  EXPECT_FALSE(KOSQvxServicesForSIM::IsSessionRecordingActive());

  // A new coordinator starts over: state 0, reason 1.
  QvxSessionCoordinatorInstance::DeleteCoordinator();
  EXPECT_FALSE(KOSQvxServicesForSIM::IsLocalSaveOutOfOrder());
  EXPECT_EQ(Coordinator().GetReason(), KOSQvxBaseSessionCoordinator::Reason_Deactivated);
}

// Runs through four current images in turn: the default one, a transaction, an image with a path
// and none at all. The order matters, since each step replaces the image of the one before.
TEST_F(KOSQvxServicesForSIMTest, ForwardersOnEachKindOfCurrentImage)
{
  // Local save off: the image of no local save answers its defaults.
  ImageType status;
  // Filled beforehand so that an empty result proves that the failing call cleared it.
  KOSUnicodeString path = "stale";
  // E_NOTIMPL is the answer of the default image. With no image the same call gives E_FAIL further
  // down, so the two cases can be told apart.
  EXPECT_EQ(KOSQvxServicesForSIM::GetImageStatus(status), E_NOTIMPL);
  EXPECT_EQ(KOSQvxServicesForSIM::GetImagePath(path), E_FAIL);
  EXPECT_TRUE(path.IsEmpty());
  KOSIQvxTransactionsManager_var manager;
  EXPECT_EQ(KOSQvxServicesForSIM::GetTransactionsManager(manager), E_UNEXPECTED);
  EXPECT_FALSE(manager);
  KOSQvxEditorRegistry* registry = KOSQvxServicesForSIM::GetEditorRegistry();
  ASSERT_NE(registry, nullptr);
  // Used again near the end with a client that has no registry, so the test keeps its reference
  // until then.
  KOSBaseUnknown* implementation = new KOSBaseUnknown;
  {
    KOSQvxClientEditorRegistry client;  // the current image's registry, one more reference
    KOSQvxEditor* made = client.CreateEditor("e", implementation);
    EXPECT_EQ(client.Register(made), S_OK);
    // The editor was registered through the client, yet it is counted in the registry that the
    // services returned, so both reach the same object.
    EXPECT_EQ(registry->GetEditorNumber(), 1u);
  }
  // GetEditorRegistry hands a reference to its caller, and this gives it back.
  registry->Release();

  // A transaction: no image path, its own name.
  Coordinator().SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var(new TransactionDescriptor));
  EXPECT_EQ(KOSQvxServicesForSIM::GetImagePath(path), E_FAIL);
  EXPECT_TRUE(path.IsEmpty());
  EXPECT_EQ(KOSQvxServicesForSIM::GetTransactionName(), KOSUnicodeString("T7"));

  Coordinator().SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var(new ImageDescriptor));
  EXPECT_EQ(KOSQvxServicesForSIM::GetImagePath(path), S_OK);
  EXPECT_EQ(path, KOSUnicodeString("/images/app_2024"));

  // No image at all: every forwarder E_FAIL, registries null, empty name,
  // and a client facade without registry.
  Coordinator().SetCurrentImageForTest({});
  KOSQVXUnicodeStringHTab table(10);
  unsigned char flag = 0;
  KOSUnicodeString name = "stale";
  // The array calls each forwarder once, in the order written, and keeps the codes so that one
  // loop can compare them all.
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
  // The name held "stale" before the failing call, so the forwarder itself must have emptied it.
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(KOSQvxServicesForSIM::GetEditorRegistry(), nullptr);
  EXPECT_EQ(KOSQvxServicesForSIM::GetInfraEditorRegistry(), nullptr);
  EXPECT_EQ(KOSQvxServicesForSIM::GetTransactionsManager(manager), E_UNEXPECTED);
  EXPECT_FALSE(KOSQvxSessionImageAccess::GetCurrentImageAdapter());
  KOSQvxClientEditorRegistry none;
  KOSQvxEditor* editor = nullptr;
  EXPECT_EQ(none.CreateEditor("x", implementation), nullptr);
  EXPECT_EQ(none.FindEditorByIdentifier(1, editor), E_FAIL);
  EXPECT_EQ(none.RemoveEditor(1), E_FAIL);
  implementation->Release();
}

// The default manager answers mode 1, keeps offline data in memory and is
// what a mode-0 request gives while local save is off.
TEST_F(KOSQvxServicesForSIMTest, DefaultManagerWhileLocalSaveIsOff)
{
  EXPECT_EQ(QvxSessionCoordinatorInstance::GetCurrentRecordMode(), RecordMode_Default);
  KOSIQvxOfflineDataAccess* data = QvxSessionCoordinatorInstance::GetOfflineDataAccess();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Has("item"), S_FALSE);
  // S_FALSE comes from the default manager, which is in place but takes no record data. After
  // UnsetRecordManager there is none to ask, and the same call gives E_FAIL.
  EXPECT_EQ(QvxSessionCoordinatorInstance::InitRecordDataFromImagePath("/images/a"), S_FALSE);
  EXPECT_EQ(QvxSessionCoordinatorInstance::InstallRecordManager(nullptr), E_UNEXPECTED);
  QvxSessionCoordinatorInstance::UnsetRecordManager();
  EXPECT_EQ(QvxSessionCoordinatorInstance::InitRecordDataFromImagePath("/images/a"), E_FAIL);
}

}  // namespace
