// What the desktop SDK lacks of the device platform: CE-only names and the
// two AYGSHELL calls the dialogs use. Win32 build only.
#pragma once

#ifdef _WIN32
#include <windows.h>

#ifndef GetProcAddressW
// CE's wide-named export lookup; export names are ASCII.
inline FARPROC GetProcAddressW(HMODULE module, LPCWSTR name) {
    char narrow[256];
    int i = 0;
    for (; name[i] != 0 && i < 255; ++i) narrow[i] = (char)name[i];
    narrow[i] = 0;
    return GetProcAddress(module, narrow);
}
#endif

#define SHIDIM_FLAGS 0x0001
#define SHIDIF_DONEBUTTON 0x0001
#define SHIDIF_SIZEDLG 0x0002
#define SHIDIF_SIZEDLGFULLSCREEN 0x0004
#define SHIDIF_SIPDOWN 0x0008
#define SHIDIF_FULLSCREENNOMENUBAR 0x0010
#define SHIDIF_EMPTYMENU 0x0020
#define SHIDIF_WANTSCROLLBAR 0x0040

typedef struct tagSHINITDLGINFO {
    DWORD dwMask;
    HWND hDlg;
    DWORD dwFlags;
} SHINITDLGINFO, *PSHINITDLGINFO;

#define SHCMBF_EMPTYBAR 0x0001
#define SHCMBF_HIDDEN 0x0002
#define SHCMBF_HIDESIPBUTTON 0x0004
#define SHCMBF_COLORBK 0x0008
#define SHCMBF_HMENU 0x0010

typedef struct tagSHMENUBARINFO {
    DWORD cbSize;
    HWND hwndParent;
    DWORD dwFlags;
    UINT nToolBarId;
    HINSTANCE hInstRes;
    int nBmpId;
    int cBmpImages;
    HWND hwndMB;
    COLORREF clrBk;
} SHMENUBARINFO, *PSHMENUBARINFO;

extern "C" BOOL WINAPI SHInitDialog(PSHINITDLGINFO pshidi);
extern "C" BOOL WINAPI SHCreateMenuBar(SHMENUBARINFO* pmbi);
#endif
