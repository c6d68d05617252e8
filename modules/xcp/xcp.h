// XCP slave on Ethernet.
#pragma once
int xcpInitialize(void);  // 0 on success
void xcp_shutdown_now(void);
