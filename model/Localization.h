#pragma once

// The one language branch of the application: Chinese when the first preferred localisation contains
// "zh" (a plain, case-sensitive substring test, so zh-Hans and zh_CN pass and en does not).
bool IsChineseLocalization();
