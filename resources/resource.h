#pragma once

// String table (English, United States).
#define IDS_SERVICENAME 100
#define IDS_CREATE_FAILED 101
#define IDS_NO_RUN_METHOD 102
#define IDS_RUN_FAILED 103
#define IDS_INTERVAL_TOO_LARGE 104
#define IDS_INTERVAL_TOO_SMALL 105
#define IDS_SETTINGS_KEY_NAME 106

// Registry script of the application identity, resource type "REGISTRY".
#define IDR_APPID_SCRIPT 100

// Message table of the event source (EventMessages.mc).
#define IDR_EVENT_MESSAGES 1
