#pragma once

#include "KOSHResult.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxExport.h"
#include "KOSQvxSessionImageDescriptor.h"

class KOSIPLMMaintenanceTubeErrorReporter;

// What the host session asks of local save, on the process's coordinator
// (made on first use). Each answers E_FAIL when no coordinator can be had.
// Main thread.
class KOSQVX_EXPORT KOSQvxServicesForSession {
 public:
  KOSQvxServicesForSession() = delete;

  // The coordinator's Init; the first that succeeds also registers
  // Hibernate(int) to run at process exit (priority 1).
  static HRESULT Init(KOSIPLMMaintenanceTubeErrorReporter* iReporter);
  // A new coordinator in place of the held one, initialised without reporter.
  static HRESULT Reinit();
  static HRESULT GetImageList(KOSQvxSessionImageDescriptorList& oList, unsigned char iKeepEmpty);
  // The same, each entry with one reference for the caller.
  static HRESULT GetImageList(KOSListPtrKOSQvxSessionImageDescriptor& oList, unsigned char iKeepEmpty);
  static HRESULT SelectImage(const KOSQvxSessionImageDescriptor_var& iDescriptor, unsigned char iDeleteOthers,
                             unsigned char iActivate);
  static HRESULT ActivateImage();
  // The current image's Hibernate (E_FAIL without image adapter), then the
  // session holders are emptied (the coordinator destroyed).
  static HRESULT Hibernate();
  // The exit callback: Hibernate(); 0.
  static int Hibernate(int);
  static HRESULT RemoveImagesFromDisk(const KOSQvxSessionImageDescriptorList& iDescriptors);
  // The current image's SetImageName; E_FAIL without image adapter.
  static HRESULT SetImageName(const KOSUnicodeString& iName);
  // S_FALSE until a connection was done; then the cache's answer.
  static HRESULT CheckImageCacheSettingChange(unsigned char& oChanged);
  static void DeleteStatic();
};
