#include "KOSQvxCioUrlUsageCtx.h"

KOSQvxCioUrlUsageCtx::KOSQvxCioUrlUsageCtx(const KOSQvxResourceReference& iReference) : _reference(iReference) {}

KOSQvxCioUrlUsageCtx::~KOSQvxCioUrlUsageCtx() = default;
