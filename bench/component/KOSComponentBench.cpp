// Reference counting, interface queries and the disabled-event test, beside
// std::shared_ptr copies and dynamic_cast.
#include <benchmark/benchmark.h>

#include <memory>

#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSPlxEventController.h"
#include "KOSVar.h"

namespace {

// Measures one AddRef/Release pair, one interface query and one test of an event without a
// listener, with a shared_ptr copy and a dynamic_cast as peers. The registration objects below are
// namespace-scope statics, so the interfaces and the adapter are known before the benchmarks run.
// The component benchmarks create their circle outside the timed loop and release it after.
inline constexpr KOSIID IID_KOSIBenchShape = KOSIID::FromText("{7B1E0C55-3A2D-4F60-9E18-5C4D3B2A1F00}");
inline constexpr KOSIID IID_KOSIBenchCircle = KOSIID::FromText("{7B1E0C55-3A2D-4F60-9E18-5C4D3B2A1F01}");

class KOSIBenchShape : public KOSBaseUnknown {
 public:
  virtual double Area() const = 0;
};
class KOSIBenchCircle : public KOSIBenchShape {
 public:
  virtual double Radius() const = 0;
};
class KOSBenchCircle : public KOSIBenchCircle {
  KOS_DECLARE_CLASS
 public:
  double Area() const override { return 3.0; }
  double Radius() const override { return 1.0; }
};
KOS_DEFINE_CLASS(KOSBenchCircle, KOSBaseUnknown, nullptr, nullptr)

KOSRegisterInterface<KOSIBenchShape> sShape(IID_KOSIBenchShape, "KOSIBenchShape");
// Naming the shape's identifier as parent is what links the two interfaces: the adapter below is
// registered for the circle alone, and the query benchmark asks for the shape.
KOSRegisterInterface<KOSIBenchCircle> sCircle(IID_KOSIBenchCircle, "KOSIBenchCircle", &IID_KOSIBenchShape);
KOSRegisterAdapter sAdapter("KOSBenchCircle", IID_KOSIBenchCircle, nullptr);

// The same shape as plain C++ classes for the standard-library peers.
struct StdShape {
  // Makes the type polymorphic, which dynamic_cast to a derived type requires, and lets a
  // unique_ptr to the base delete a circle.
  virtual ~StdShape() = default;
  virtual double Area() const = 0;
};
struct StdCircle : StdShape {
  double Area() const override { return 3.0; }
};

void BM_AddRefRelease(benchmark::State& state)
{
  KOSBenchCircle* circle = new KOSBenchCircle;
  KOSBaseUnknown* p = circle;
  for (auto _ : state) {
    p->AddRef();
    p->Release();
    // Makes the compiler treat memory as observed here, so the count's writes cannot be merged
    // across iterations.
    benchmark::ClobberMemory();
  }
  circle->Release();
}
BENCHMARK(BM_AddRefRelease);

void BM_SharedPtrCopy(benchmark::State& state)
{
  auto shared = std::make_shared<StdCircle>();
  for (auto _ : state) {
    // The copy dies at the end of each iteration, so one increment and one decrement are timed, as
    // in the AddRef/Release pair.
    std::shared_ptr<StdCircle> copy = shared;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SharedPtrCopy);

void BM_QueryInterfaceRelease(benchmark::State& state)
{
  KOSBenchCircle* circle = new KOSBenchCircle;
  KOSBaseUnknown* p = circle;
  for (auto _ : state) {
    void* shape = nullptr;
    p->QueryInterface(IID_KOSIBenchShape, &shape);  // the parent: one step up the chain
    benchmark::DoNotOptimize(shape);
    // A successful query hands out a counted reference, so each iteration must give it back; the
    // time therefore includes a Release.
    static_cast<KOSBaseUnknown*>(shape)->Release();
  }
  circle->Release();
}
BENCHMARK(BM_QueryInterfaceRelease);

void BM_DynamicCast(benchmark::State& state)
{
  std::unique_ptr<StdShape> shape = std::make_unique<StdCircle>();
  StdShape* p = shape.get();
  // Hides where the pointer came from, so the compiler cannot settle the cast at compile time from
  // the known StdCircle.
  benchmark::DoNotOptimize(p);
  for (auto _ : state) {
    auto* circle = dynamic_cast<StdCircle*>(p);
    benchmark::DoNotOptimize(circle);
  }
}
BENCHMARK(BM_DynamicCast);

void BM_EventIsEnabledWithoutListener(benchmark::State& state)
{
  KOSPlxEventSource* source = KOSPlxEventController::get().AddSource("bench_source");
  source->AddEvent("end", 3);
  for (auto _ : state) {
    bool enabled = source->IsEnabled(3);
    benchmark::DoNotOptimize(enabled);
  }
}
BENCHMARK(BM_EventIsEnabledWithoutListener);

}  // namespace

BENCHMARK_MAIN();
