// Resource numbers of the inner methods' credentials prompt, shared by the
// resource script and the code.
#pragma once

#define IDD_INNER_CREDENTIALS 101
#define IDC_INNER_USER_NAME 1001
#define IDC_INNER_PASSWORD 1002
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
