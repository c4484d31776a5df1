// The request notifier's source and contexts, and the callback notifiers'
// defaults.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "KOSIQvxAsyncResult.h"
#include "KOSPlxEventController.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"

namespace {

using Notifier = KOSQvxAsyncRequestNotifier;

// Records the values of received events in order of arrival, so a test sees both which events came
// and how many.
class Listener : public KOSPlxEventListener {
 public:
  void Receive(KOSPlxEventContext& iContext) override { events.push_back(iContext.event.value); }
  std::vector<int> events;
};

// The exit code tells which step failed: 1 when the source existed before get(), 2 when get() gave
// no source or not the one found by name, 3 when an event id differs from 1, 2 or 3.
TEST(KOSQvxAsyncRequestNotifier, GetMakesTheSourceWithItsThreeEvents)
{
  // In a fresh process: nothing makes the source before the first get().
  EXPECT_EXIT(
      {
        if (KOSPlxEventController::get().FindSource("qvx_asyncrequest") != nullptr) std::_Exit(1);
        KOSPlxEventSource* source = Notifier::get().source();
        if (source == nullptr || source != KOSPlxEventController::get().FindSource("qvx_asyncrequest")) std::_Exit(2);
        const bool events =
            source->FindEvent("start") == 1 && source->FindEvent("update") == 2 && source->FindEvent("end") == 3;
        std::_Exit(events ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(KOSQvxAsyncRequestNotifier, PublishBuildsAndSendsOnlyForListeners)
{
  // Publish takes a callable rather than a finished context; this counter shows whether it was
  // called.
  int built = 0;
  auto build = [&] {
    ++built;
    return Notifier::BuildUpdateContext(Notifier::requestType_WPT, 1, 2);
  };
  EXPECT_FALSE(Notifier::get().Publish(Notifier::Event_Update, build));
  EXPECT_EQ(built, 0);

  Listener listener;
  Notifier::get().AddListener(listener);
  EXPECT_TRUE(Notifier::get().Publish(Notifier::Event_Update, build));
  EXPECT_EQ(built, 1);
  EXPECT_EQ(listener.events, std::vector<int>{Notifier::Event_Update});
  // The listener is a local object, so it is removed before it goes out of scope. The count
  // staying at 1 then shows that nothing is built once it has left.
  Notifier::get().RemoveListener(listener);
  EXPECT_FALSE(Notifier::get().Publish(Notifier::Event_Update, build));
  EXPECT_EQ(built, 1);
}

// Each context's elements, in order: 'T' the request type, 't' a time,
// 'i' an int.
struct ContextRow {
  const char* name;
  KOSPlxAny context;
  const char* shape;
  // Held in 64 bits so that enum values, times and ints can share one column.
  std::vector<std::int64_t> values;  // the type's value, then each number
  // Null in the row whose shape has no 'T', where it is not read.
  const char* typeName;
};

TEST(KOSQvxAsyncRequestNotifier, BuildersGiveTheirValuesInOrder)
{
  // Times such as 1700000000000 do not fit in 32 bits, and -4 needs its sign kept, so a narrowed
  // or unsigned element would fail here.
  const std::vector<ContextRow> table = {
      {"start", Notifier::BuildStartContext(Notifier::requestType_JNR, 10, 20), "Ttt", {0, 10, 20}, "requestType_JNR"},
      {"update", Notifier::BuildUpdateContext(Notifier::requestType_WPT, 3, -4), "Tii", {1, 3, -4}, "requestType_WPT"},
      {"end", Notifier::BuildEndContext(Notifier::requestType_WPT, 5, 6, 7, 8), "Tttii", {1, 5, 6, 7, 8},
       "requestType_WPT"},
      {"end without type", Notifier::BuildEndContext(1700000000000, 1700000000001, 0, 9), "ttii",
       {1700000000000, 1700000000001, 0, 9}, nullptr},
  };
  for (const ContextRow& row : table) {
    const std::string shape = row.shape;
    ASSERT_EQ(row.context.Size(), static_cast<int>(shape.size())) << row.name;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      // At() counts from 1 while the shape counts from 0: in "Tii" the last letter, shape[2],
      // describes At(3).
      const KOSPlxAny* element = row.context.At(static_cast<int>(i) + 1);
      ASSERT_NE(element, nullptr) << row.name;
      if (shape[i] == 'T') {
        int value = -1;
        KOSPlxKeyString name;
        ASSERT_EQ(element->TryGetEnum(value, name), S_OK) << row.name;
        EXPECT_EQ(value, row.values[i]) << row.name;
        EXPECT_EQ(name, KOSPlxKeyString(row.typeName)) << row.name;
      } else if (shape[i] == 't') {
        std::int64_t value = 0;
        ASSERT_EQ(element->TryGetInt64(value), S_OK) << row.name << " " << i;
        EXPECT_EQ(value, row.values[i]) << row.name;
      } else {
        int value = 0;
        ASSERT_EQ(element->TryGetInt(value), S_OK) << row.name << " " << i;
        EXPECT_EQ(value, row.values[i]) << row.name;
      }
    }
  }
  // A number outside the two types used above still gets a printable name instead of a null
  // pointer.
  EXPECT_STREQ(Notifier::GetRequestTypeName(static_cast<Notifier::RequestType>(7)), "UNKNOWN");
}

// A caller's notifier that gives only what it must.
class ProgressOnly : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int iPart, int iTotal) override
  {
    // Packs both arguments into one number, so 3 of 10 becomes 310 and swapped arguments would
    // show.
    last = iPart * 100 + iTotal;
    return S_OK;
  }
  int last = 0;
};

// A result with fixed S_OK answers, enough to pass where a reference to one is required.
class AnyResult : public KOSIQvxAsyncResult {
 public:
  HRESULT IsCompleted() override { return S_OK; }
  HRESULT CancelAsync() override { return S_OK; }
  HRESULT IsSuccess() override { return S_OK; }
};

TEST(KOSQvxVVSAsyncCallBackNotifier, DefaultsAnswerOK)
{
  // Made with new because it is given up through Release() below, not by leaving the scope.
  auto* result = new AnyResult;
  ProgressOnly derived;
  // The calls go through the base reference because the two-argument override in ProgressOnly
  // hides the base's three-argument overload from name lookup on the derived type.
  KOSQvxVVSAsyncCallBackNotifier& notifier = derived;
  KOSQvxVVSAsyncCallBackNotifierResult values;
  EXPECT_EQ(notifier.UpdateProgressBar(1, 2, 3), S_OK);
  EXPECT_EQ(notifier.TransactionIsCompleted(values), S_OK);
  EXPECT_EQ(notifier.TransactionIsCompleted(*result), S_OK);
  result->Release();
  EXPECT_EQ(notifier.UpdateProgressBar(3, 10), S_OK);
  EXPECT_EQ(derived.last, 310);
}

}  // namespace
