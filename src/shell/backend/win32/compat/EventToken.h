// WebView2.h asks for the Windows SDK's spelling; MinGW-w64 ships the same header in lower case.
#pragma once
#include <eventtoken.h>
