#pragma once

// The single dumpers of DumpAllFiles: each reads one binary file of a
// concurrent cache (iSource) and writes its text to iTarget, created or
// truncated (UTF-8, never through a symbolic link), then flushed. 0 when the
// target was written, 1 when a path is null or the target cannot be made.
// A source that cannot be opened gives a short text (see each), not a 1.
// Sources are read as they are, with no lock: a file rewritten meanwhile
// may dump partly.

// Global information: the lines of KOSQvxCcIndexGlobalInfo::DumpGlobalInformation.
int KOSQvxCcDumpGlobalInfoFile(const char* iSource, const char* iTarget);
// A DeletedUrls list: one stream id per line; "FAILED TO CREATE BINSTREAM \n".
int KOSQvxCcDumpStreamIdFile(const char* iSource, const char* iTarget);
// "CacheUrlsToDel": " PW#<i>: <url>\n" from 1; "FAILED TO CREATE BINSTREAM \n".
int KOSQvxCcDumpUrlsToDel(const char* iSource, const char* iTarget);
// A ProcessLsIds host file: "<pid> : <uuid>\n", null UUIDs included;
// "FAILED TO CREATE BINSTREAM \n".
int KOSQvxCcDumpProcessLsIds(const char* iSource, const char* iTarget);
// "LsidVsListOfUrlServers": "Lsid[<i>] : <uuid> NbStreams=<n>\n" then the
// stream ids read, one per line; an unopenable source leaves it empty.
int KOSQvxCcDumpLsidVsStreams(const char* iSource, const char* iTarget);
// "CumulArchiveCacheUrl": per archive, its name and directory, its used and
// removable entries with their counts and sizes, three ids per line; an
// unopenable source leaves it empty. Stops at the first record that does not
// read.
int KOSQvxCcDumpArchiveList(const char* iSource, const char* iTarget);
// "Index/PrimaryIndex" or "Index/SecondaryIndex": the index's dump, opening
// only that existing store (creating none); "FAILED TO ACTIVATE INDEX\n"
// when it does not open; another last name writes nothing.
int KOSQvxCcDumpIndexFile(const char* iSource, const char* iTarget);
// A journal: the orders' text (the target is made empty first); 1 also for
// a damaged journal (what was read is written).
int KOSQvxCcDumpJournal(const char* iSource, const char* iTarget);
