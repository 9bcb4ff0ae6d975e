// Numbers of the resource module's templates, controls, strings and icons,
// shared by the resource script and the dialog code.
#pragma once

// Desktop Windows has no Pocket PC title bar with its OK: there the
// top-level dialogs carry an OK button (the Win32 build defines
// NBK_DESKTOP_DIALOGS); the device's templates have none.
#ifdef NBK_DESKTOP_DIALOGS
#define DESKTOP_OK_BUTTON(x, y) DEFPUSHBUTTON "OK", IDOK, x, y, 46, 14
#else
#define DESKTOP_OK_BUTTON(x, y)
#endif

// Dialog templates
#define IDD_CONFIG 101
#define IDD_CERTIFICATES_PAGE 103
#define IDD_CREDENTIALS 104
#define IDD_USER_ACCOUNT_PAGE 105
#define IDD_UNKNOWN_SERVER 106
#define IDD_AUTH_METHOD_PAGE 108
#define IDD_PROFILE_PROPERTIES 110
#define IDD_PROFILE_MANAGER_PAGE 111
#define IDD_NEW_PROFILE 112
#define IDD_ADVANCED 113
#define IDD_CONNECTION_PAGE 114
#define IDD_ADD_CA 128

// Configuration dialog (101)
#define IDC_CONFIG_TABS 1000

// Certificates page (103)
#define IDC_VERIFY_SERVER_CERT 1005
#define IDC_VERIFY_SERVER_NAME 1007
#define IDC_SERVER_NAME 1042
#define IDC_TRUSTED_CA_LIST 1044
#define IDC_ADD_CA 1059
#define IDC_REMOVE_CA 1060

// Credentials prompt (104)
#define IDC_CRED_USER_NAME 1014
#define IDC_CRED_PASSWORD 1015
#define IDC_CRED_DOMAIN 1016
#define IDC_CRED_DOMAIN_LABEL 1020
#define IDC_CRED_SAVE 1053

// User account page (105)
#define IDC_ACCOUNT_PROMPT 1010
#define IDC_ACCOUNT_USER_NAME 1011
#define IDC_ACCOUNT_DOMAIN 1012
#define IDC_ACCOUNT_PASSWORD 1013
#define IDC_ACCOUNT_USER_NAME_LABEL 1017
#define IDC_ACCOUNT_PASSWORD_LABEL 1018
#define IDC_ACCOUNT_DOMAIN_LABEL 1019

// Unknown-server dialog (106)
#define IDC_VIEW_CERTIFICATE 3
#define IDC_INSTALL_SELECTED 4
#define IDC_INSTALL_CHAIN 5
#define IDC_CHAIN_TREE 1012
#define IDC_ACCEPT_SERVER 1034

// Authentication method page (108)
#define IDC_CONFIGURE_INNER 1028
#define IDC_TUNNEL_METHOD 1009
#define IDC_INNER_METHOD 1010
#define IDC_INNER_METHOD_LABEL 1030

// Profile properties (110)
#define IDC_ADVANCED 3
#define IDC_PROPERTY_TABS 1041

// Profile manager page (111)
#define IDC_NEW_PROFILE 1029
#define IDC_EDIT_PROFILE 1036
#define IDC_DELETE_PROFILE 1037
#define IDC_PROFILE_LIST 1038

// New profile name prompt (112)
#define IDC_NEW_PROFILE_NAME 1039

// Advanced server checks (113)
#define IDC_VERIFY_KEY_USAGE 1006
#define IDC_VERIFY_INSTALLED_CERT 1046
#define IDC_PROMPT_UNKNOWN_SERVER 1047

// Connection page (114)
#define IDC_ALLOW_RESUMPTION 1008
#define IDC_ANONYMOUS_IDENTITY 1048
#define IDC_SPECIFIC_IDENTITY 1049
#define IDC_USE_ALTERNATE_IDENTITY 1050
#define IDC_ALTERNATE_IDENTITY 1052

// Add trusted CA (128)
#define IDC_ADD_SELECTED_CA 1057
#define IDC_CANDIDATE_CA_LIST 1061

// String table
#define IDS_ERROR_CAPTION 2
#define IDS_CHAIN_INSTALLED 3
#define IDS_CHAIN_INSTALL_FAILED 4
#define IDS_PROFILE_EXISTS 5
#define IDS_PROFILES_CAPTION 6
#define IDS_CONFIRM_DELETE 7
#define IDS_DEFAULT_NOT_DELETABLE 8
#define IDS_INSTALL_CAPTION 9
#define IDS_CERTIFICATE_INSTALLED 10
#define IDS_CERTIFICATE_INSTALL_FAILED 11
#define IDS_TAB_CONNECTION 12
#define IDS_TAB_CERTIFICATES 13
#define IDS_TAB_AUTH_METHOD 14
#define IDS_TAB_USER_ACCOUNT 15
#define IDS_TAB_PROFILES 16
#define IDS_PROFILE_NAME_INVALID 17
#define IDS_TRUSTED_CA_LIST_FULL 18
#define IDS_ROOT_NOT_AVAILABLE 19

// Icons of the certificate chain tree
#define IDI_TRUSTED 104
#define IDI_NOT_TRUSTED 105
