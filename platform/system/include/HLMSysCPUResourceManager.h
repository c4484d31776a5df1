#pragma once

// The session's CPU-resource manager: hands out reservations to an owner.
// This stand-in grants every request unless a test makes it refuse or
// vanish. Any thread.
class HLMSysCPUResourceManager {
 public:
  // The session's manager, or null when there is none.
  static HLMSysCPUResourceManager* GetSessionResourceManager();

  // One more reservation for iOwner (iKind, ioCount, iFlags and iPriority
  // are kept as given). The number granted so far, or -1 when refused.
  int Reserve(const char* iOwner, int iKind, int& ioCount, int iFlags, int iPriority);
  int Granted() const;

  // For tests: refuse every request, or have no manager at all.
  static void SetForTests(bool iRefuse, bool iAbsent);
};
