// Component-model registrations of the incident classes.

#include "KOSComponentRegistry.h"
#include "KOSQvxErrorExtension.h"
#include "KOSQvxIncidentCell.h"
#include "KOSQvxIncidentCollector.h"

namespace {

// The constructors of these static objects do the registering, so it happens during static
// initialization, without a call from elsewhere.
KOSRegisterInterface<KOSIQvxErrorExtension> sErrorExtensionInterface(IID_KOSIQvxErrorExtension,
                                                                      "KOSIQvxErrorExtension");
KOSRegisterInterface<KOSIQvxIncidentCell> sCellInterface(IID_KOSIQvxIncidentCell, "KOSIQvxIncidentCell");
KOSRegisterInterface<KOSIQvxIncidentCollector> sCollectorInterface(IID_KOSIQvxIncidentCollector,
                                                                    "KOSIQvxIncidentCollector");
KOSRegisterInterface<KOSIQvxIncidentIterator> sIteratorInterface(IID_KOSIQvxIncidentIterator,
                                                                  "KOSIQvxIncidentIterator");

KOSRegisterAdapter sErrorExtensionAdapter("KOSQvxErrorExtension", IID_KOSIQvxErrorExtension,
                                          &KOSQvxErrorExtension::Create);
KOSRegisterAdapter sCellAdapter("KOSQvxIncidentCell", IID_KOSIQvxIncidentCell, &KOSQvxIncidentCell::Create);
KOSRegisterDataExtension sErrorExtension("KOSQvxErrorExtension", "KOSError", IID_KOSIQvxErrorExtension,
                                         &KOSQvxErrorExtension::Create);
// The extension is what lets KOSIQvxIncidentCell_var::Query find a cell on an error, also on
// classes derived from KOSError. Without it the iterator would find no cells and a summary would
// lose its details.
KOSRegisterDataExtension sCellExtension("KOSQvxIncidentCell", "KOSError", IID_KOSIQvxIncidentCell,
                                        &KOSQvxIncidentCell::Create);

// Neither the collector nor its iterator can be made by class name.
KOSRegisterAdapter sCollectorAdapter("KOSQvxIncidentCollector", IID_KOSIQvxIncidentCollector, nullptr);
// Its constructor needs a collector and a filter.
KOSRegisterAdapter sIteratorAdapter("KOSQvxIncidentIterator", IID_KOSIQvxIncidentIterator, nullptr);

}  // namespace

// Being const, the name reaches other files only if an included header declares it extern. A
// reference to it then makes the linker take this object file from a static library, where the
// registering objects above could otherwise be dropped.
const bool kKOSQvxIncidentExtensionsRegistered = true;
