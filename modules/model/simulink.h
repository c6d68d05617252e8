// Generated lap and fuel model partitions.
#pragma once
int simulink_initialize(void);  // 1 on success
