// Static controls: text (or an icon) and nothing else.
#include "window_internal.h"

LRESULT CALLBACK NbkStaticProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hWnd, message, wParam, lParam);
}
