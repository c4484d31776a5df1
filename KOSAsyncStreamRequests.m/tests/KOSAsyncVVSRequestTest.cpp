// The vault request: its bucket, its cut into per-store sub-requests, its
// element adder and duplicate modes, its dimensions, its task context, and a
// tasks builder cutting it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AsyncTasksBuilderSettings.h"
#include "KOSAsyncMPPlatformAdapter.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTasksBuilderServices.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncVVSRequest.h"
#include "KOSTestProbe.h"

namespace {

using Contexts = KOSPlxVector<KOSQvxCioUrlUsageCtx>;

// Every call makes a new context, so two calls with the same arguments give two objects, and the
// tests below compare contexts by pointer. The index goes into the path: Ctx("A", 3) has the path
// "/s3". A size of -1, the default, stands for a size not known, which the dimensions test leaves
// out of its sum.
KOSPlxSR<KOSQvxCioUrlUsageCtx> Ctx(const char* iStore, int iIndex, long long iSize = -1)
{
  KOSPlxSR<KOSQvxCioUrlUsageCtx> context(new KOSQvxCioUrlUsageLoadingCtx(
      KOSVVSUrl(KOSPlxKeyString("wpt"), KOSPlxKeyString(iStore), KOSUnicodeString("/s" + std::to_string(iIndex))), 1,
      KOSUnicodeString("LT")));
  context->SetStreamSize(iSize);
  return context;
}

// The store is the key of the URL, the second argument that Ctx gives to KOSVVSUrl. It is what the
// cut groups by, so the tests group by it too.
std::string StoreOf(const KOSQvxCioUrlUsageCtx& iContext) { return iContext.GetUrlOfSDToOpen().GetKey().GetUTF8(); }

// "A100" per sub-request: its store and its number of contexts.
std::vector<std::string> Describe(const KOSPlxVector<KOSAsyncRequest>& iRequests)
{
  // The casts below are unchecked, so iRequests must hold vault requests and nothing else. An
  // empty list gives "?0", and a list with contexts of two stores gives "mixed" and its size, so a
  // cut that blends stores cannot pass for a correct one.
  std::vector<std::string> out;
  for (const auto& request : iRequests) {
    auto& list = static_cast<KOSAsyncVVSRequest&>(*request).GetListOfUrlUsageCtx();
    // These lists count from 1, so list[1] is the first context. Reading it needs the IsEmpty test
    // before it.
    std::string text = list.IsEmpty() ? "?" : StoreOf(*list[1]);
    for (const auto& context : list)
      if (StoreOf(*context) != StoreOf(*list[1])) text = "mixed";
    out.push_back(text + std::to_string(list.Size()));
  }
  return out;
}

KOSPlxSR<KOSAsyncVVSRequest> Template(std::uint32_t iBucket = 0)
{
  KOSAsyncVVSRequest::Params params;
  // A bucket of 0 leaves the choice to the request, which then takes 100 as the construction test
  // shows.
  params.Bucket = iBucket;
  // The false makes the template form, the one that can be fed and cut. A final request asserts in
  // AddElements.
  return KOSPlxSR<KOSAsyncVVSRequest>(new KOSAsyncVVSRequest(params, false));
}

TEST(KOSAsyncVVSRequest, KindsPlatformAndConstruction)
{
  // The default constructor gives a final request with no context and bucket 0, so it can be run
  // but not cut.
  KOSPlxSR<KOSAsyncVVSRequest> sub(new KOSAsyncVVSRequest());
  EXPECT_EQ(sub->GetType(), KOSAsyncRequest_VVS);
  EXPECT_EQ(sub->GetAnswerType(), KOSAsyncAnswer_Default);
  EXPECT_TRUE(sub->IsFinal());
  EXPECT_EQ(sub->GetBucket(), 0u);
  EXPECT_EQ(sub->GetRequestName(), KOSUnicodeString("VVS"));
  EXPECT_EQ(sub->GetWorkablePlatform(), KOSAsyncPlatform_MultiProcess);
  EXPECT_TRUE(sub->HandleSyncRun());
  EXPECT_EQ(sub->GetTaskListener(), nullptr);
  // The caller owns the returned adapter, hence the delete below. The thread pool gets a null
  // pointer, so a caller has to test the answer before using it.
  KOSIAsyncRequestsPlatformStrategy* platform = sub->CreatePlatformInstance(KOSAsyncPlatform_MultiProcess);
  ASSERT_NE(platform, nullptr);
  EXPECT_NE(dynamic_cast<KOSAsyncMPPlatformAdapter*>(platform), nullptr);
  delete platform;
  EXPECT_EQ(sub->CreatePlatformInstance(KOSAsyncPlatform_ThreadPool), nullptr);
  for (const auto value : sub->GetProgressData().values) EXPECT_EQ(value, -1);

  // The template form keeps no context and gets a bucket; the final form
  // takes the contexts.
  KOSAsyncVVSRequest::Params params;
  params.ListOfUrlUsageCtx.Append(Ctx("A", 1));
  params.ListOfUrlUsageCtx.Append(Ctx("A", 2));
  KOSPlxSR<KOSAsyncVVSRequest> templ(new KOSAsyncVVSRequest(params, false));
  EXPECT_FALSE(templ->IsFinal());
  EXPECT_TRUE(templ->GetListOfUrlUsageCtx().IsEmpty());
  // Params.Bucket was left alone, so the default of 100 applies. This holds as long as the test
  // process itself runs without QVX_PARALLEL_BUCKET, since a valid value there replaces the
  // default.
  EXPECT_EQ(templ->GetBucket(), 100u);
  params.Bucket = 7;
  EXPECT_EQ(KOSAsyncVVSRequest(params, false).GetBucket(), 7u);
  KOSPlxSR<KOSAsyncVVSRequest> final(new KOSAsyncVVSRequest(params, true));
  EXPECT_EQ(final->GetListOfUrlUsageCtx().Size(), 2);
  // Bucket was still 7 in params, but the final form drops it and answers 0.
  EXPECT_EQ(final->GetBucket(), 0u);
}

TEST(KOSAsyncVVSRequest, BucketFromTheEnvironmentInChildren)
{
  // Each row pairs a value of the variable with the exact line the probe must print. Unset, the
  // two bucket numbers are 100 and 7; with "25" both become 25. A refused value leaves 100 and 7
  // and adds one record. "99999999999" is all digits but does not fit in 32 bits, so it is refused
  // like "abc".
  const struct {
    const char* value;  // null: unset
    const char* line;
  } rows[] = {
      {nullptr, "bucket 100 7 enough 0 records 0 \n"},
      {"25", "bucket 25 25 enough 0 records 0 \n"},
      // Not a positive decimal number: ignored, one record for the process.
      {"0", "bucket 100 7 enough 0 records 1 QVX_PARALLEL_BUCKET=\"0\" is not a positive decimal number; it is "
            "ignored\n"},
      {"abc", "bucket 100 7 enough 0 records 1 QVX_PARALLEL_BUCKET=\"abc\" is not a positive decimal number; it is "
              "ignored\n"},
      {"-3", "bucket 100 7 enough 0 records 1 QVX_PARALLEL_BUCKET=\"-3\" is not a positive decimal number; it is "
             "ignored\n"},
      {"99999999999", "bucket 100 7 enough 0 records 1 QVX_PARALLEL_BUCKET=\"99999999999\" is not a positive decimal "
                      "number; it is ignored\n"},
  };
  for (const auto& row : rows) {
    // An unset row passes nullopt instead of skipping the variable, so that a value inherited from
    // the shell that runs the tests cannot change the expected default.
    const kostest::EnvChanges env{
        {"QVX_PARALLEL_BUCKET", row.value ? std::optional<std::string>(row.value) : std::nullopt}};
    // A separate program runs for each row, so each value meets a fresh process and the
    // environment of this one stays as it was.
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_stream_requests_probe"), {"bucket"}, env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, row.line) << (row.value ? row.value : "unset");
  }
}

class VVSRequestCut : public testing::Test {
 protected:
  // 230 contexts of store A and 20 of B, interleaved: B's every 12th.
  void SetUp() override
  {
    // B gets i = 11, 23, ... 239, which is exactly 20 positions below 250, and A the other 230.
    // The input thus opens with 11 contexts of A before the first B, a fact the test without flush
    // depends on.
    for (int i = 0, a = 0, b = 0; i < 250; ++i) {
      const bool isB = i % 12 == 11 && b < 20;
      input.Append(isB ? Ctx("B", b++) : Ctx("A", a++));
    }
    // A fatal failure in SetUp makes gtest skip the test body, so the tests of this fixture can
    // count on 250 contexts being in the request.
    ASSERT_EQ(request->AddElements(&input), 0);
    ASSERT_EQ(request->GetListOfUrlUsageCtx().Size(), 250);
    EXPECT_TRUE(request->IsEnoughElements());
  }
  // The bucket is the default 100, so the numbers expected below are 230 = 100 + 100 + 30 for A
  // and 20 for B.
  KOSPlxSR<KOSAsyncVVSRequest> request = Template();
  Contexts input;
};

TEST_F(VVSRequestCut, FlushGivesTheFullBucketsThenThePartialOnes)
{
  KOSPlxVector<KOSAsyncRequest> out;
  // The true asks for a flush: nothing may stay in the request, so the remainders of both stores
  // come out as sub-requests smaller than the bucket.
  EXPECT_EQ(request->GetSubRequests(out, true), 0);
  const auto described = Describe(out);
  // It must stop the test on failure, as the lines below index the vector and take begin() + 2.
  ASSERT_EQ(described.size(), 4u);
  EXPECT_EQ(described[0], "A100");
  EXPECT_EQ(described[1], "A100");
  // The partial ones in no fixed order.
  EXPECT_EQ(std::multiset<std::string>(described.begin() + 2, described.end()),
            (std::multiset<std::string>{"A30", "B20"}));
  EXPECT_TRUE(request->GetListOfUrlUsageCtx().IsEmpty());
  EXPECT_FALSE(request->IsEnoughElements());
  // Every context once, in input order within a store.
  std::map<std::string, std::vector<KOSQvxCioUrlUsageCtx*>> byStore, cut;
  // Raw pointers are enough as keys here because input still holds the contexts during the whole
  // test. Comparing the vectors checks loss, repetition and order at once.
  for (const auto& context : input) byStore[StoreOf(*context)].push_back(context.get());
  for (const auto& sub : out) {
    EXPECT_TRUE(static_cast<KOSAsyncSplittableRequest&>(*sub).IsFinal());
    for (const auto& context : static_cast<KOSAsyncVVSRequest&>(*sub).GetListOfUrlUsageCtx())
      cut[StoreOf(*context)].push_back(context.get());
  }
  std::vector<KOSQvxCioUrlUsageCtx*> a = cut["A"];
  EXPECT_EQ(byStore["B"], cut["B"]);
  // A's partial may come before or after B's; its full buckets come first.
  EXPECT_EQ(a, byStore["A"]);
}

TEST_F(VVSRequestCut, WithoutFlushOneBucketOfTheFirstStoreAndTheRestKept)
{
  KOSPlxVector<KOSAsyncRequest> out;
  // Without flush a call gives a single sub-request, even though 230 contexts of A would fill two
  // buckets.
  EXPECT_EQ(request->GetSubRequests(out, false), 0);
  EXPECT_EQ(Describe(out), (std::vector<std::string>{"A100"}));
  const auto& first = static_cast<KOSAsyncVVSRequest&>(*out[1]).GetListOfUrlUsageCtx();
  // The kept ones: every context not cut, in input order.
  std::vector<KOSQvxCioUrlUsageCtx*> expected;
  // Locate answers a position counted from 1, so 0 means that the context is not in the
  // sub-request.
  for (const auto& context : input)
    if (first.Locate(context.get()) == 0) expected.push_back(context.get());
  std::vector<KOSQvxCioUrlUsageCtx*> kept;
  for (const auto& context : request->GetListOfUrlUsageCtx()) kept.push_back(context.get());
  EXPECT_EQ(kept.size(), 150u);
  EXPECT_EQ(kept, expected);
  // The cut took 100 of the 230 contexts of A, so the 150 kept are 130 of A and all 20 of B.
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](auto* c) { return StoreOf(*c) == "B"; }), 20);

  // Next calls follow the first kept context's store: B's first context
  // comes before A's last 30.
  out.RemoveAll();
  // The first cut took A's contexts up to position 108 of the input and passed over the B at
  // position 11, which is now in front. So this call gives B's 20, although they do not fill a
  // bucket, and the next two give 100 and then 30 of A's remaining 130. Each call appends to out.
  EXPECT_EQ(request->GetSubRequests(out, false), 0);
  EXPECT_EQ(request->GetSubRequests(out, false), 0);
  EXPECT_EQ(request->GetSubRequests(out, false), 0);
  EXPECT_EQ(Describe(out), (std::vector<std::string>{"B20", "A100", "A30"}));
  EXPECT_TRUE(request->GetListOfUrlUsageCtx().IsEmpty());
}

TEST(KOSAsyncVVSRequest, EmptyRequestGivesNoSubRequest)
{
  KOSPlxSR<KOSAsyncVVSRequest> request = Template();
  KOSPlxVector<KOSAsyncRequest> out;
  // The answer 1 means success with nothing to give; it is not a failure code, so a test with
  // FAILED would not catch it.
  EXPECT_EQ(request->GetSubRequests(out, true), 1);
  EXPECT_EQ(request->GetSubRequests(out, false), 1);
  EXPECT_TRUE(out.IsEmpty());
  // Requests already in out count.
  out.Append(new KOSAsyncVVSRequest());
  // The answer 0 says that out is not empty, not that this call cut something. A caller that loops
  // until it gets 1 must therefore empty out between calls.
  EXPECT_EQ(request->GetSubRequests(out, true), 0);
  EXPECT_EQ(out.Size(), 1);
}

TEST(KOSAsyncVVSRequest, AddElementsAndDuplicateModes)
{
  const KOSPlxSR<KOSQvxCioUrlUsageCtx> a = Ctx("A", 1), b = Ctx("A", 2);
  // The lambda keeps null pointers in the list it builds, which lets the rows below check how
  // AddElements treats them.
  const auto vector = [](std::initializer_list<KOSQvxCioUrlUsageCtx*> iList) {
    Contexts out;
    for (auto* c : iList) out.Append(c);
    return out;
  };
  // Mode 0 takes a context again. Mode 1 refuses one that is in the list now, so a context is
  // welcome again once cut off. Mode 2 refuses one that was added before, even after the cut. A
  // refusal is answered by 1.
  struct Row {
    int mode;
    HRESULT again;       // adding {a} once it is in the list
    HRESULT afterCut;    // adding {a} once it was cut off
    int sizeAfterAgain;  // contexts in the list after the second add
  } rows[] = {
      {0, 0, 0, 3},
      {1, 1, 0, 2},
      {2, 1, 1, 2},
  };
  for (const Row& row : rows) {
    // Each row needs its own request, since mode 2 remembers contexts beyond the life of the list.
    KOSPlxSR<KOSAsyncVVSRequest> request = Template();
    request->SetDuplicateElements(static_cast<AsyncBuilderDuplicateElements>(row.mode));
    Contexts empty, nulls = vector({nullptr, nullptr});
    EXPECT_EQ(request->AddElements(nullptr), E_FAIL) << row.mode;
    EXPECT_EQ(request->AddElements(&empty), E_FAIL) << row.mode;
    // A list of nulls alone fails like an empty one, while the null between a and b just below is
    // skipped. That leaves 2 contexts, and adding a again makes 3 in mode 0 and keeps 2 in modes 1
    // and 2.
    EXPECT_EQ(request->AddElements(&nulls), E_FAIL) << row.mode;
    Contexts ab = vector({a.get(), nullptr, b.get()});
    EXPECT_EQ(request->AddElements(&ab), 0) << row.mode;
    Contexts justA = vector({a.get()});
    EXPECT_EQ(request->AddElements(&justA), row.again) << row.mode;
    EXPECT_EQ(request->GetListOfUrlUsageCtx().Size(), row.sizeAfterAgain) << row.mode;
    // The code is that of the last element.
    Contexts aThenNew = vector({a.get(), Ctx("A", 9).get()});
    // In modes 1 and 2 the first element is refused and the second accepted, and the call still
    // answers 0. The code thus cannot tell a caller that a part of its list was dropped.
    EXPECT_EQ(request->AddElements(&aThenNew), 0) << row.mode;
    KOSPlxVector<KOSAsyncRequest> out;
    ASSERT_EQ(request->GetSubRequests(out, true), 0);
    EXPECT_EQ(request->AddElements(&justA), row.afterCut) << row.mode;
  }
  // Leaving mode 2 forgets what was ever added.
  KOSPlxSR<KOSAsyncVVSRequest> request = Template();
  EXPECT_EQ(request->SetDuplicateElements(static_cast<AsyncBuilderDuplicateElements>(2)), 0);
  Contexts justA = vector({a.get()});
  ASSERT_EQ(request->AddElements(&justA), 0);
  KOSPlxVector<KOSAsyncRequest> out;
  ASSERT_EQ(request->GetSubRequests(out, true), 0);
  EXPECT_EQ(request->SetDuplicateElements(static_cast<AsyncBuilderDuplicateElements>(1)), 0);
  EXPECT_EQ(request->AddElements(&justA), 0);
}

TEST(KOSAsyncVVSRequest, DimensionsCountEveryContextAndAddKnownSizes)
{
  KOSAsyncVVSRequest::Params params;
  params.ListOfUrlUsageCtx.Append(Ctx("A", 1, 1000));
  params.ListOfUrlUsageCtx.Append(Ctx("A", 2, -1));
  params.ListOfUrlUsageCtx.Append(Ctx("A", 3, 24));
  params.ListOfUrlUsageCtx.Append(Ctx("A", 4, 0));
  KOSAsyncVVSRequest request(params, true);
  int count = -1;
  std::uint64_t size = 7;
  // Count and size start at -1 and 7 to show that they are overwritten, not added to. The sum is
  // 1000 + 24 + 0 = 1024; adding the unknown -1 would give 1023. The context of unknown size still
  // counts, hence 4.
  EXPECT_EQ(request.GetDimensions(count, size), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(size, 1024u);
  EXPECT_EQ(KOSAsyncVVSRequest().GetDimensions(count, size), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(size, 0u);
}

// Records the contexts it is given.
class VVSCallBack : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  // Values are copied out during the call, so nothing here points into the context afterwards. A
  // context without a vault extension records the flag -1 and no progress, so progress may be
  // shorter than flags.
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++completions;
    auto* extension = dynamic_cast<KOSAsyncVVSContextExtension*>(iContext._CtxExtension);
    flags.push_back(extension ? static_cast<int>(extension->_ExecutionFlag) : -1);
    types.push_back(iContext._RequestType);
    if (extension) progress.push_back(extension->_ProgressData.values[3]);
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  int completions = 0;
  std::vector<int> flags;
  std::vector<KOSAsyncRequest_Type> types;
  std::vector<std::int64_t> progress;
};

TEST(KOSAsyncVVSRequest, TaskContextExtension)
{
  KOSAsyncTaskContext_NG<KOSAsyncVVSRequest> context;
  ASSERT_TRUE(context.IsExtended());
  EXPECT_EQ(context.Extension()._ExecutionFlag, KOSAsyncVVSContextExtension::ExecNotSet);
  EXPECT_TRUE(context.Extension()._ListOfUrlUsageCtx.IsEmpty());
  for (const auto value : context.Extension()._ProgressData.values) EXPECT_EQ(value, -1);

  // The flag: 0 for a request ended with status 2, 1 for any other status;
  // a base context gets the extension made.
  KOSPlxSR<KOSAsyncVVSRequest> request(new KOSAsyncVVSRequest());
  KOSAsyncTaskContextBase_NG plain;
  // The request has not run, so its status is not the successful end and the flag becomes
  // ExecFailed, not ExecNotSet.
  request->AddExecResultInContext(plain);
  ASSERT_NE(KOSAsyncVVSContextExtension::Of(plain), nullptr);
  EXPECT_EQ(KOSAsyncVVSContextExtension::Of(plain)->_ExecutionFlag, KOSAsyncVVSContextExtension::ExecFailed);
  request->SetRequestStatus(KOSAsyncRequest::RUNNING);
  request->SetRequestStatus(KOSAsyncRequest::ENDED_OK);
  request->AddExecResultInContext(context);
  EXPECT_EQ(context.Extension()._ExecutionFlag, KOSAsyncVVSContextExtension::ExecOk);
  // Done() and Remaining() are names for slots 3 and 4 of the values array, as the two checks
  // below show.
  request->GetProgressData().Done() = 12;
  request->GetProgressData().Remaining() = 3;
  request->AddProgressDataInContext(plain);
  EXPECT_EQ(KOSAsyncVVSContextExtension::Of(plain)->_ProgressData.values[3], 12);
  EXPECT_EQ(KOSAsyncVVSContextExtension::Of(plain)->_ProgressData.values[4], 3);

  // A copy clones every field.
  context.Extension()._ListOfUrlUsageCtx.Append(Ctx("A", 1));
  context.Extension()._ProgressData.values[0] = 5;
  // The copy is made through the base type, so the extension has to clone itself. A shared pointer
  // would let a change in one context show in the other, hence the check on the addresses.
  KOSAsyncTaskContextBase_NG copy(context);
  auto* cloned = KOSAsyncVVSContextExtension::Of(copy);
  ASSERT_NE(cloned, nullptr);
  EXPECT_NE(cloned, &context.Extension());
  EXPECT_EQ(cloned->_ExecutionFlag, KOSAsyncVVSContextExtension::ExecOk);
  EXPECT_EQ(cloned->_ListOfUrlUsageCtx.Size(), 1);
  EXPECT_EQ(cloned->_ProgressData.values[0], 5);

  // The callback of a task that never ran gets a vault context.
  auto callBack = KOSPlxSR<VVSCallBack>::Adopt(new VVSCallBack);
  // A null callback is accepted and has no effect. The next call reports flag 0 because the
  // request was set to ENDED_OK above.
  request->ExtendedContextCallBack(nullptr);
  request->ExtendedContextCallBack(callBack.get());
  EXPECT_EQ(callBack->completions, 1);
  EXPECT_EQ(callBack->flags, std::vector<int>{0});
  EXPECT_EQ(callBack->types, std::vector<KOSAsyncRequest_Type>{KOSAsyncRequest_VVS});
}

TEST(KOSAsyncVVSRequest, RunInPlaceEndsAsTheLegacyOpeningDid)
{
  // A stream that no vault holds: a functional error, never a success.
  KOSAsyncVVSRequest::Params params;
  params.ListOfUrlUsageCtx.Append(Ctx("A", 1));
  KOSPlxSR<KOSAsyncVVSRequest> request(new KOSAsyncVVSRequest(params, true));
  // No platform drives the request here, so the test sets the running status itself before it
  // calls RunSync.
  request->SetRequestStatus(KOSAsyncRequest::RUNNING);
  auto callBack = KOSPlxSR<VVSCallBack>::Adopt(new VVSCallBack);
  request->RunSync(callBack.get());
  EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::FUNCTIONAL_ERROR);
  // The count is read straight after RunSync, with no queue to pump: the callback is called before
  // the method returns.
  EXPECT_EQ(callBack->completions, 1);
  EXPECT_EQ(callBack->flags, std::vector<int>{KOSAsyncVVSContextExtension::ExecFailed});
  KOSPlxSR<KOSAsyncVVSRequest> silent(new KOSAsyncVVSRequest(params, true));
  silent->SetRequestStatus(KOSAsyncRequest::RUNNING);
  silent->RunSync(nullptr);
  EXPECT_EQ(silent->GetStatus(), KOSAsyncRequest::FUNCTIONAL_ERROR);
}

TEST(KOSAsyncVVSRequest, AsyncResultSlot)
{
  KOSAsyncVVSRequest request;
  EXPECT_EQ(request.GetAsyncResult(), nullptr);
  EXPECT_EQ(request.GetAsyncResultAsPtrRef(), nullptr);
  // The pointer getters can answer null for an empty slot, but a reference cannot, so this getter
  // asserts. Callers must know that a result is there before they ask for the reference.
  EXPECT_DEATH(request.GetAsyncResultAsRef(), "_pAsyncResult");
}

TEST(KOSAsyncVVSRequestDeathTest, FinalRequestsAndNullContexts)
{
  KOSPlxSR<KOSAsyncVVSRequest> final(new KOSAsyncVVSRequest());
  Contexts one;
  one.Append(Ctx("A", 1));
  // The statement runs in a child process, so the request of this process stays untouched by the
  // attempt.
  EXPECT_DEATH(final->AddElements(&one), "!_bFinal");
  EXPECT_DEATH(KOSAsyncVVSContextExtension::Create(nullptr), "iCtxBase");
}

TEST(KOSAsyncVVSRequest, WhereClauseIsNotImplemented)
{
  KOSPlxSR<KOSAsyncVVSRequest> request = Template();
  std::string clause = "x";
  EXPECT_EQ(request->OverwriteWhereClause(&clause), E_NOTIMPL);
}

// A tasks factory that notes the size of each sub-request it makes a task for.
std::vector<int> gBuiltSizes;
// The sizes go to a global because the test keeps no factory object to ask: it hands the builder a
// pointer to Record, converted to a member of the base class.
class RecordingFactory : public KOSAsyncTasksFactory_NG {
 public:
  KOSUuid Record(KOSAsyncRequest& iRequest, KOSIAsyncTaskCompletionCallBackBase& iCallBack, const KOSUuid& iParent)
  {
    gBuiltSizes.push_back(static_cast<KOSAsyncVVSRequest&>(iRequest).GetListOfUrlUsageCtx().Size());
    // The base creator still makes the task, so the builder works as usual and the recording only
    // adds a note before it.
    return _BasicTaskCreator(iRequest, iCallBack, iParent);
  }
};

TEST(KOSAsyncVVSRequest, BuilderFedTwoHundredFiftyContextsMakesThreeTasks)
{
  // The global outlives a test run, so sizes from an earlier repetition would otherwise be
  // counted.
  gBuiltSizes.clear();
  auto callBack = KOSPlxSR<VVSCallBack>::Adopt(new VVSCallBack);
  KOSPlxSR<KOSAsyncVVSRequest> templ = Template();
  KOSUuid id;
  const AsyncTasksBuilderSettings settings(AsyncBuilderDuplicateElements_Default, false, false, false, "vvs");
  using Creator = KOSUuid (KOSAsyncTasksFactory_NG::*)(KOSAsyncRequest&, KOSIAsyncTaskCompletionCallBackBase&,
                                                        const KOSUuid&);
  ASSERT_EQ(KOSAsyncTasksFactory_NG()._CreateTasksBuilder(id, settings, static_cast<Creator>(&RecordingFactory::Record),
                                                          *templ, *callBack, KOSUuid::Null(), nullptr),
            S_OK);
  KOSAsyncTasksServices_NG services;
  // The builder is started first, then fed, then completed; the tests of the cut above call the
  // request directly, while here the builder does the cutting.
  ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  Contexts contexts;
  for (int i = 0; i < 250; ++i) contexts.Append(Ctx("A", i));
  ASSERT_EQ(KOSAsyncTasksBuilderServices::_AddElements(id, KOSAsyncRequest_VVS, &contexts), S_OK);
  ASSERT_EQ(KOSAsyncTasksBuilderServices::CompleteAsyncTasksBuilder(id), S_OK);
  // 250 contexts of one store give two full buckets and a remainder of 50, which comes out by the
  // time the builder is completed.
  EXPECT_EQ(gBuiltSizes, (std::vector<int>{100, 100, 50}));
}

}  // namespace
