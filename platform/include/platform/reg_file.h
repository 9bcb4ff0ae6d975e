// Import and export of the registry in the .reg text format, so that
// registrations and profiles can be written by hand or shipped, and a check
// of the registry's store. Controls of the stand-in, not device operations:
// the product never includes this header.
//
// Accepted input: a "Windows Registry Editor Version 5.00" or "REGEDIT4"
// header, then [HKEY_...\path] sections ([-HKEY_...\path] deletes a key with
// its subkeys) and value lines: "name" or @ (the default value), '=', then
// "text" (REG_SZ), dword:0000000a (REG_DWORD), hex:00,01 (REG_BINARY),
// hex(N):.. (type N given in hexadecimal; hex(2) is REG_EXPAND_SZ as UTF-16LE
// bytes, or as ANSI bytes in a REGEDIT4 file) or - (delete the value). Hex
// lists continue on the next line after a trailing backslash. Lines starting
// with ';' are comments. The file is UTF-8 (a BOM is allowed) or UTF-16LE
// with a BOM, valid throughout (no lone surrogate, no malformed UTF-8), and
// ends with a line break. A dword has exactly eight digits and every hex
// byte two, so that a file cut short is refused rather than read as
// shorter values.
#pragma once

#include "platform/sdk/types.h"

// Imports the whole file in one transaction: on any error nothing of it is
// applied. Names follow the registry's limits: a key name component of 1 to
// 255 characters, at most 512 levels below the hive, a value name of at most
// 16,383 characters, no NUL in any name; a section or value line that breaks
// one is malformed. Returns ERROR_INVALID_DATA for malformed input, with the number
// of the offending line (from 1) in *errorLine when that is not null (0 when
// no line is to blame); ERROR_FILE_NOT_FOUND or ERROR_CANTOPEN when the file
// cannot be read; a registry error code when the registry cannot be written.
NBK_PLATFORM_API DWORD NbkRegImportFile(const char* hostPath, DWORD* errorLine);
// The same for text in memory (the bytes of a .reg file).
NBK_PLATFORM_API DWORD NbkRegImportBuffer(const BYTE* data, DWORD size, DWORD* errorLine);

// Writes the key `subKey` of the predefined `hive` (null or empty: the whole
// hive) with all its subkeys as a "Windows Registry Editor Version 5.00"
// file in UTF-8, readable by its owner only. ERROR_FILE_NOT_FOUND when the
// key does not exist; ERROR_INVALID_HANDLE when `hive` is not a predefined
// hive; ERROR_INVALID_DATA, with no file written, when a key or value name
// holds a line break, a NUL or a lone UTF-16 surrogate (none of which the
// file could give back exactly); ERROR_DISK_FULL when the file does not fit.
// The file is replaced only once it is written completely.
NBK_PLATFORM_API DWORD NbkRegExportFile(const char* hostPath, HKEY hive, LPCWSTR subKey);
// The same, and on ERROR_INVALID_DATA the full path of the key whose own
// name or one of whose value names cannot be written, in `refusedKey`
// (cut to `refusedKeyChars` characters with the terminator).
NBK_PLATFORM_API DWORD NbkRegExportFileNamingRefusal(const char* hostPath, HKEY hive, LPCWSTR subKey,
                                                     LPWSTR refusedKey, DWORD refusedKeyChars);

// One unit of several registry calls against every other process: from
// NbkRegBeginTransaction (which waits for other writers) to
// NbkRegEndTransaction, every registry call of this process is part of one
// transaction, committed at its end, or rolled back when `commit` is FALSE
// or the process dies first. Not nested. The end returns the commit's
// outcome (ERROR_DISK_FULL for a full disk); ERROR_INVALID_FUNCTION when no
// transaction was begun.
NBK_PLATFORM_API DWORD NbkRegBeginTransaction(void);
NBK_PLATFORM_API DWORD NbkRegEndTransaction(BOOL commit);

// Several reads as one against every other process: from
// NbkRegBeginSnapshot to NbkRegEndSnapshot every registry read of this
// process sees the registry as the first of them found it, whatever other
// processes commit meanwhile (they are not held up). A write of this process
// ends the snapshot first: it and later reads see the registry as it is.
// Not nested; ERROR_INVALID_FUNCTION inside one. Inside a transaction it is
// that transaction's own snapshot. The end always succeeds.
NBK_PLATFORM_API DWORD NbkRegBeginSnapshot(void);
NBK_PLATFORM_API DWORD NbkRegEndSnapshot(void);

// Why the store refused a write or read of this thread since the last ask,
// for a caller whose own callee reduced it to one code for every registry
// failure: ERROR_DISK_FULL, ERROR_REGISTRY_CORRUPT, or ERROR_SUCCESS when
// it met neither. Asking clears it.
NBK_PLATFORM_API DWORD NbkRegTakeStoreFault(void);

// Runs the store's own consistency check over the whole registry database:
// ERROR_SUCCESS, ERROR_REGISTRY_CORRUPT, or the error of opening it.
NBK_PLATFORM_API DWORD NbkRegCheckStore(void);
