#pragma once

#include <algorithm>
#include <vector>

#include "KOSAsyncLogicalTaskBase.h"
#include "KOSPlxSR.h"

// A logical test task's children, in order in a plain vector that tests read
// and change directly. Ready when unlocked and holding children (or kept
// alive); physical descendants are the direct children.
class ChildListLogicalTask : public KOSAsyncLogicalTaskBase {
 public:
  using KOSAsyncLogicalTaskBase::KOSAsyncLogicalTaskBase;

  bool IsReadyToStart() override { return !IsLocked() && (!children.empty() || GetLifeCycle() != AsyncTask_BasicLife); }
  bool HasWork() override { return !children.empty(); }

  HRESULT AddChild(KOSAsyncTask* iChild, KOSAsyncTask*) override
  {
    children.emplace_back(iChild);
    iChild->SetParent(this);
    return S_OK;
  }
  HRESULT RemoveChild(KOSAsyncTask* iChild) override
  {
    auto found = std::find(children.begin(), children.end(), iChild);
    if (found != children.end()) children.erase(found);
    return S_OK;
  }
  HRESULT GetChildrenIds(KOSPlxArray<KOSUuid>& oIds) override
  {
    for (const KOSPlxSR<KOSAsyncTask>& child : children) oIds.Append(child->GetId());
    return S_OK;
  }
  HRESULT GetPhysicalDescendantIds(KOSPlxArray<KOSUuid>& oIds) override { return GetChildrenIds(oIds); }
  void RemoveAllChildren() override { children.clear(); }

  std::vector<KOSPlxSR<KOSAsyncTask>> children;
};
