// Windows, dialogs, standard controls, resources, message boxes and the
// Pocket PC shell calls, as the stand-in declares them. Names, values and
// record layouts are the documented Win32/CE ones. Window handles and tree
// items fit in 32 bits, as on every Windows, so records that keep them in a
// 4-byte slot can.
#pragma once

#include "platform/sdk/types.h"

// Gives portable code the Win32 and CE vocabulary for windows, dialogs, controls and resources.
// Most control work goes through SendMessageW with the numeric messages below, while controls
// report back to their parent through WM_COMMAND or, with an NMHDR-led record, through WM_NOTIFY.
// A dialog is created from a template, receives its start value in WM_INITDIALOG, and a modal one
// runs until its procedure calls EndDialog. Resource data takes three ordered steps:
// FindResourceW, then LoadResource, then LockResource. Records that carry a size or a mask must
// have it filled in before the call, since it tells the callee which fields count.
typedef DWORD COLORREF;
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
// Unlike a WNDPROC, which returns the message's result, a dialog procedure mostly returns whether
// it handled the message; the result itself goes into DWLP_MSGRESULT.
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
// The struct is left incomplete, so code can only pass the handle around, and the compiler rejects
// mixing it with another handle type such as HTREEITEM.
typedef struct _IMAGELIST* HIMAGELIST;
typedef struct _TREEITEM* HTREEITEM;

// ---- messages ----
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
// The length excludes the terminator, so a buffer for WM_GETTEXT needs one character more.
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE 0x0010
#define WM_SHOWWINDOW 0x0018
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_NOTIFY 0x004E
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
// Returning TRUE lets the system focus the control named in wParam; FALSE keeps a focus that the
// procedure set itself.
#define WM_INITDIALOG 0x0110
// The low word of wParam is the control id, the high word its notification code (BN_, EN_, CBN_ or
// LBN_), and lParam the control's handle. The codes overlap between classes: 1 is a selection
// change from both combo and list boxes, so the id has to be checked too.
#define WM_COMMAND 0x0111
// Numbers from here up to 0x7FFF belong to the window class, so the same number can mean different
// things to different windows; the tab and tree messages below lie in this range.
#define WM_USER 0x0400

#include "platform/sdk/window_styles.h"

// ---- class names of the standard controls ----
// The device's dialog class; desktop Windows' is the atom 0x8002, "#32770".
#define WC_DIALOG TEXT("Dialog")
// Push buttons, check boxes, radio buttons and group boxes all share this class; the style bits
// tell them apart.
#define WC_BUTTONW TEXT("Button")
#define WC_EDITW TEXT("Edit")
#define WC_STATICW TEXT("Static")
#define WC_LISTBOXW TEXT("ListBox")
#define WC_COMBOBOXW TEXT("ComboBox")
#define WC_TABCONTROLW TEXT("SysTabControl32")
#define WC_TREEVIEWW TEXT("SysTreeView32")

// ---- buttons ----
#define BM_GETCHECK 0x00F0
// Setting the state this way sends no BN_CLICKED to the parent, whereas BM_CLICK acts like a
// user's click and does.
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002
#define BN_CLICKED 0
#define BN_DOUBLECLICKED 5

// ---- edit boxes ----
#define EM_GETSEL 0x00B0
// A start of 0 with an end of -1 selects the whole text.
#define EM_SETSEL 0x00B1
#define EM_GETMODIFY 0x00B8
#define EM_SETMODIFY 0x00B9
// Limits what the user can type, not what WM_SETTEXT puts in, so text set by the program can be
// longer.
#define EM_LIMITTEXT 0x00C5
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_SETPASSWORDCHAR 0x00CC
#define EM_SETREADONLY 0x00CF
#define EM_GETPASSWORDCHAR 0x00D2
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
// A single-line box sends this for text set by the program too, so a handler that changes the same
// box's text must guard against re-entry.
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_MAXTEXT 0x0501

// ---- combo boxes ----
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)
#define CB_OKAY 0
#define CB_GETEDITSEL 0x0140
#define CB_LIMITTEXT 0x0141
#define CB_SETEDITSEL 0x0142
// Returns the index of the new entry. In a sorted box that need not be the last one, so use the
// result when attaching item data.
#define CB_ADDSTRING 0x0143
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
// The message carries no buffer size; ask CB_GETLBTEXTLEN first and allow one more character for
// the terminator.
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
// Matches entries that begin with the given text, ignoring case; CB_FINDSTRINGEXACT needs the
// whole entry to match.
#define CB_FINDSTRING 0x014C
#define CB_SELECTSTRING 0x014D
// An index of -1 clears the selection. The parent gets no CBN_SELCHANGE, so code that depends on
// that handler must call it itself.
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define CB_GETDROPPEDSTATE 0x0157
#define CB_FINDSTRINGEXACT 0x0158
#define CBN_ERRSPACE (-1)
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5
#define CBN_EDITUPDATE 6
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
#define CBN_SELENDOK 9
#define CBN_SELENDCANCEL 10

// ---- list boxes ----
#define LB_OKAY 0
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)
#define LB_ADDSTRING 0x0180
#define LB_INSERTSTRING 0x0181
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
// For multiple-selection list boxes only; single-selection ones use LB_SETCURSEL.
#define LB_SETSEL 0x0185
#define LB_SETCURSEL 0x0186
#define LB_GETSEL 0x0187
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_SELECTSTRING 0x018C
#define LB_FINDSTRING 0x018F
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define LB_FINDSTRINGEXACT 0x01A2
// The list box code is -2 while the combo box's CBN_ERRSPACE is -1, so the two cannot be swapped.
#define LBN_ERRSPACE (-2)
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
#define LBN_SELCANCEL 3
#define LBN_SETFOCUS 4
#define LBN_KILLFOCUS 5

// ---- notifications (WM_NOTIFY) ----
typedef struct tagNMHDR {
    // Specific notifications put an NMHDR first in their record, so a handler can read lParam as
    // NMHDR, check the sender and code, and only then cast to the larger type.
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
} NMHDR, *LPNMHDR;

// ---- tab control ----
#define TCM_FIRST 0x1300
#define TCM_GETIMAGELIST (TCM_FIRST + 2)
#define TCM_SETIMAGELIST (TCM_FIRST + 3)
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
// Tabs after the deleted one move down by one index, so stored indices go stale.
#define TCM_DELETEITEM (TCM_FIRST + 8)
#define TCM_DELETEALLITEMS (TCM_FIRST + 9)
#define TCM_GETCURSEL (TCM_FIRST + 11)
// Sends neither TCN_SELCHANGING nor TCN_SELCHANGE, so the caller must switch the visible page
// itself.
#define TCM_SETCURSEL (TCM_FIRST + 12)
#define TCM_GETITEMW (TCM_FIRST + 60)
#define TCM_SETITEMW (TCM_FIRST + 61)
#define TCM_INSERTITEMW (TCM_FIRST + 62)
#define TCIF_TEXT 0x0001
#define TCIF_IMAGE 0x0002
#define TCIF_RTLREADING 0x0004
#define TCIF_PARAM 0x0008
#define TCIF_STATE 0x0010
// Unsigned arithmetic wraps on purpose to match the UINT code in NMHDR: 0 - 550 gives 0xFFFFFDDA,
// and TCN_SELCHANGE is one less, 0xFFFFFDD9.
#define TCN_FIRST (0U - 550U)
#define TCN_SELCHANGE (TCN_FIRST - 1)
// Sent before the switch; a result of TRUE keeps the current tab. In a dialog procedure that
// result travels through DWLP_MSGRESULT.
#define TCN_SELCHANGING (TCN_FIRST - 2)

typedef struct tagTCITEMW {
    // Only fields whose TCIF_ bit is set here are read or filled; the others are ignored.
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPWSTR pszText;
    // Counts only when text is being fetched, where it is the size of the pszText buffer in
    // characters.
    int cchTextMax;
    int iImage;
    LPARAM lParam;
} TCITEMW, *LPTCITEMW;

// ---- tree view ----
#define TV_FIRST 0x1100
// Deletes the item's whole subtree as well; TVI_ROOT empties the control.
#define TVM_DELETEITEM (TV_FIRST + 1)
#define TVM_EXPAND (TV_FIRST + 2)
#define TVM_GETCOUNT (TV_FIRST + 5)
#define TVM_GETIMAGELIST (TV_FIRST + 8)
#define TVM_SETIMAGELIST (TV_FIRST + 9)
#define TVM_GETNEXTITEM (TV_FIRST + 10)
// With TVGN_CARET this changes the selection and, unlike TCM_SETCURSEL, does notify the parent,
// through TVN_SELCHANGEDW.
#define TVM_SELECTITEM (TV_FIRST + 11)
#define TVM_INSERTITEMW (TV_FIRST + 50)
#define TVM_GETITEMW (TV_FIRST + 62)
#define TVM_SETITEMW (TV_FIRST + 63)
// These four are markers, not real items. The negative int is sign-extended to pointer width, so
// the low 32 bits are 0xFFFF0000 here and 0xFFFF0001 to 0xFFFF0003 for the next three.
#define TVI_ROOT ((HTREEITEM)(ULONG_PTR)-0x10000)
#define TVI_FIRST ((HTREEITEM)(ULONG_PTR)-0x0FFFF)
#define TVI_LAST ((HTREEITEM)(ULONG_PTR)-0x0FFFE)
#define TVI_SORT ((HTREEITEM)(ULONG_PTR)-0x0FFFD)
#define TVIF_TEXT 0x0001
#define TVIF_IMAGE 0x0002
#define TVIF_PARAM 0x0004
#define TVIF_STATE 0x0008
#define TVIF_HANDLE 0x0010
#define TVIF_SELECTEDIMAGE 0x0020
#define TVIF_CHILDREN 0x0040
#define TVIS_SELECTED 0x0002
#define TVIS_EXPANDED 0x0020
#define TVGN_ROOT 0x0000
#define TVGN_NEXT 0x0001
#define TVGN_PREVIOUS 0x0002
#define TVGN_PARENT 0x0003
#define TVGN_CHILD 0x0004
#define TVGN_FIRSTVISIBLE 0x0005
#define TVGN_NEXTVISIBLE 0x0006
#define TVGN_PREVIOUSVISIBLE 0x0007
#define TVGN_DROPHILITE 0x0008
#define TVGN_CARET 0x0009
#define TVE_COLLAPSE 0x0001
#define TVE_EXPAND 0x0002
#define TVE_TOGGLE 0x0003
#define TVSIL_NORMAL 0
#define TVSIL_STATE 2
#define TVN_FIRST (0U - 400U)
// Wraps like the tab codes: 0 - 400 - 51 gives 0xFFFFFE3D. The record behind lParam is an
// NMTREEVIEWW.
#define TVN_SELCHANGEDW (TVN_FIRST - 51)
#define TVC_UNKNOWN 0x0000
#define TVC_BYMOUSE 0x0001
#define TVC_BYKEYBOARD 0x0002

typedef struct tagTVITEMW {
    UINT mask;
    HTREEITEM hItem;
    UINT state;
    // Names the bits of state that are valid; bits outside it stay unchanged when an item is set.
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    int iSelectedImage;
    // A nonzero value makes the item expandable before it has children, which allows them to be
    // inserted on demand.
    int cChildren;
    LPARAM lParam;
} TVITEMW, *LPTVITEMW;

typedef struct tagTVITEMEXW {
    UINT mask;
    HTREEITEM hItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    int iSelectedImage;
    int cChildren;
    LPARAM lParam;
    // The fields before this one match TVITEMW in order and type, which is what lets
    // TVINSERTSTRUCTW overlay the two records in a union.
    int iIntegral;
} TVITEMEXW, *LPTVITEMEXW;

typedef struct tagTVINSERTSTRUCTW {
    HTREEITEM hParent;
    // Takes a sibling's handle or one of TVI_FIRST, TVI_LAST and TVI_SORT.
    HTREEITEM hInsertAfter;
    union {
        TVITEMEXW itemex;
        TVITEMW item;
    };
} TVINSERTSTRUCTW, *LPTVINSERTSTRUCTW;

typedef struct tagNMTREEVIEWW {
    NMHDR hdr;
    UINT action;
    // For a selection change, the mask, hItem, state and lParam of both items are filled; do not
    // rely on the text pointers.
    TVITEMW itemOld;
    TVITEMW itemNew;
    POINT ptDrag;
} NMTREEVIEWW, *LPNMTREEVIEWW;

// ---- image lists ----
#define ILC_MASK 0x0001
#define ILC_COLOR 0x0000
#define ILC_COLORDDB 0x00FE
// From here on, the value is the colour depth in bits: 0x0018 is 24 and 0x0020 is 32.
#define ILC_COLOR4 0x0004
#define ILC_COLOR8 0x0008
#define ILC_COLOR16 0x0010
#define ILC_COLOR24 0x0018
#define ILC_COLOR32 0x0020

// The creator owns the list and ends it with ImageList_Destroy; handing it to a tree or tab
// control does not pass on that duty.
NBK_PLATFORM_API HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow);
NBK_PLATFORM_API BOOL WINAPI ImageList_Destroy(HIMAGELIST himl);
// An index of -1 appends, which is how ImageList_AddIcon works. The result is the image's index,
// or -1 on failure.
NBK_PLATFORM_API int WINAPI ImageList_ReplaceIcon(HIMAGELIST himl, int i, HICON hicon);
NBK_PLATFORM_API int WINAPI ImageList_GetImageCount(HIMAGELIST himl);
#define ImageList_AddIcon(himl, hicon) ImageList_ReplaceIcon(himl, -1, hicon)

// ---- common control classes ----
#define ICC_LISTVIEW_CLASSES 0x00000001
#define ICC_TREEVIEW_CLASSES 0x00000002
#define ICC_TAB_CLASSES 0x00000008

typedef struct tagINITCOMMONCONTROLSEX {
    // Set to sizeof the record before calling InitCommonControlsEx.
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

// The stand-in's controls always exist; the record is checked as the
// platform checks it.
NBK_PLATFORM_API BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);

// ---- show and position ----
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9

// The SWP_NO flags switch arguments off: SWP_NOMOVE | SWP_NOZORDER, 0x0006, applies only cx and cy
// and ignores the position and hWndInsertAfter.
#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)

// ---- window longs ----
#define GWL_WNDPROC (-4)
#define GWL_HINSTANCE (-6)
#define GWL_HWNDPARENT (-8)
#define GWL_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_USERDATA (-21)
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_USERDATA (-21)
#define GWLP_ID (-12)
#define DWL_MSGRESULT 0
#define DWL_DLGPROC 4
#define DWL_USER 8
#define DWLP_MSGRESULT 0

// ---- message boxes ----

#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
// Masks split a combined type: 0x34 & MB_TYPEMASK is 4, yes/no, and 0x34 & MB_ICONMASK is 0x30,
// the warning icon.
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONHAND 0x00000010L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0L
#define MB_DEFBUTTON1 0x00000000L
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_APPLMODAL 0x00000000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L

// ---- window classes and windows ----
typedef struct tagWNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
} WNDCLASSW, *PWNDCLASSW, *LPWNDCLASSW;

typedef struct tagCREATESTRUCTW {
    // Carries lpParam of CreateWindowExW to WM_CREATE, the usual way to hand a window its object.
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    // Height comes before width and y before x, the reverse of CreateWindowExW's arguments.
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

NBK_PLATFORM_API ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass);
NBK_PLATFORM_API BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
// WM_CREATE reaches the window procedure before this returns, so that handler cannot rely on the
// caller having stored the handle. For a child window, hMenu holds the control id instead of a
// menu.
NBK_PLATFORM_API HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                                             DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                                             HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
NBK_PLATFORM_API BOOL WINAPI DestroyWindow(HWND hWnd);
NBK_PLATFORM_API BOOL WINAPI IsWindow(HWND hWnd);
NBK_PLATFORM_API HWND WINAPI GetParent(HWND hWnd);
NBK_PLATFORM_API int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);

NBK_PLATFORM_API LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
NBK_PLATFORM_API LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Subclassing code passes on messages through this, using the procedure that SetWindowLongPtrW
// returned, because that value need not be a directly callable address.
NBK_PLATFORM_API LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                                                LPARAM lParam);

// nMaxCount includes the terminator, and longer text is cut to fit.
NBK_PLATFORM_API int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
NBK_PLATFORM_API int WINAPI GetWindowTextLengthW(HWND hWnd);
NBK_PLATFORM_API BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString);
NBK_PLATFORM_API BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
NBK_PLATFORM_API BOOL WINAPI IsWindowEnabled(HWND hWnd);
// Returns whether the window was visible before, not whether the call succeeded.
NBK_PLATFORM_API BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
NBK_PLATFORM_API BOOL WINAPI IsWindowVisible(HWND hWnd);
NBK_PLATFORM_API BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy,
                                          UINT uFlags);
NBK_PLATFORM_API BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
NBK_PLATFORM_API HWND WINAPI SetFocus(HWND hWnd);
NBK_PLATFORM_API HWND WINAPI GetFocus(void);
NBK_PLATFORM_API LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);
NBK_PLATFORM_API LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex);
// Needed for pointers and procedures where LONG is narrower than a pointer. The result is the
// previous value, so 0 may mean failure or simply that the slot held 0.
NBK_PLATFORM_API LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
NBK_PLATFORM_API LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);
// Top-level windows by class and caption (either may be null), also those
// open in another process of the same device.
NBK_PLATFORM_API HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);

// ---- dialogs ----
#pragma pack(push, 2)
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    // Number of DLGITEMTEMPLATE entries that follow, each starting on a 4-byte boundary after the
    // variable-length header data.
    WORD cdit;
    // Positions and sizes are in dialog units, not pixels: a width is scaled by a quarter of the
    // font's base width, so 40 units at a base of 6 make 60 pixels.
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATE;
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    short x;
    short y;
    short cx;
    short cy;
    WORD id;
} DLGITEMTEMPLATE;
#pragma pack(pop)
typedef DLGTEMPLATE* LPDLGTEMPLATEW;
typedef const DLGTEMPLATE* LPCDLGTEMPLATEW;
typedef DLGITEMTEMPLATE* LPDLGITEMTEMPLATEW;
// The fields add up to 18 bytes; with the usual 4-byte alignment each struct would grow to 20, and
// code walking a template would misread everything after the header.
static_assert(sizeof(DLGTEMPLATE) == 18 && sizeof(DLGITEMTEMPLATE) == 18, "template headers are packed");

// -1 when the dialog cannot be created; otherwise the value given to EndDialog.
NBK_PLATFORM_API INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate,
                                                        HWND hWndParent, DLGPROC lpDialogFunc,
                                                        LPARAM dwInitParam);
NBK_PLATFORM_API INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                                DLGPROC lpDialogFunc, LPARAM dwInitParam);
NBK_PLATFORM_API HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate,
                                                        HWND hWndParent, DLGPROC lpDialogFunc,
                                                        LPARAM dwInitParam);
// Modeless: returns at once with the window's handle, and the dialog is closed with DestroyWindow.
// The DialogBox calls return only after EndDialog.
NBK_PLATFORM_API HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                                DLGPROC lpDialogFunc, LPARAM dwInitParam);
// Only marks the dialog as finished; it goes away after the procedure returns, so code after this
// call still runs.
NBK_PLATFORM_API BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
NBK_PLATFORM_API LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam);
NBK_PLATFORM_API HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
NBK_PLATFORM_API int WINAPI GetDlgCtrlID(HWND hWnd);
NBK_PLATFORM_API UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax);
NBK_PLATFORM_API BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString);
NBK_PLATFORM_API LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                                    LPARAM lParam);
NBK_PLATFORM_API BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck);
NBK_PLATFORM_API UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton);
// Checks one button and clears the others whose ids lie between first and last, both included, so
// a group needs consecutive ids.
NBK_PLATFORM_API BOOL WINAPI CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton,
                                              int nIDCheckButton);

NBK_PLATFORM_API int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// ---- resources ----
#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
// Strings are stored in blocks of 16: id 100 is in block 100 / 16 + 1 = 7, at slot 4.
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_ACCELERATOR MAKEINTRESOURCEW(9)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)

// The name comes before the type; both are LPCWSTR, so the compiler will not notice a swap.
NBK_PLATFORM_API HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
NBK_PLATFORM_API HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
NBK_PLATFORM_API LPVOID WINAPI LockResource(HGLOBAL hResData);
NBK_PLATFORM_API DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
// cchBufferMax 0: *(LPWSTR*)lpBuffer receives the read-only text, not
// terminated; the result is its length.
NBK_PLATFORM_API int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
NBK_PLATFORM_API HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
NBK_PLATFORM_API BOOL WINAPI DestroyIcon(HICON hIcon);

// ---- Pocket PC shell (AYGSHELL) ----
#include "platform/sdk/aygshell.h"

NBK_PLATFORM_API BOOL WINAPI SHInitDialog(PSHINITDLGINFO pshidi);
NBK_PLATFORM_API BOOL WINAPI SHCreateMenuBar(SHMENUBARINFO* pmbi);

// ---- shell execute ----
#define SEE_MASK_CLASSNAME 0x00000001
// Contains the SEE_MASK_CLASSNAME bit, so mask with 3 and compare for equality instead of testing
// one bit.
#define SEE_MASK_CLASSKEY 0x00000003
#define SEE_MASK_IDLIST 0x00000004
// Asks for hProcess to be filled; the caller then has to close that handle, which can be null even
// on success.
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_DDEWAIT 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    LPVOID lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;
typedef SHELLEXECUTEINFOW SHELLEXECUTEINFO;
typedef LPSHELLEXECUTEINFOW LPSHELLEXECUTEINFO;

// Headless: records the request (see platform/dialog_driver.h) and reports
// success without starting anything.
NBK_PLATFORM_API BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);
#define ShellExecuteEx ShellExecuteExW
