// Event channels read from "cfg:/eventcfg.xml".
#pragma once
int eventChannelsInit(void);
