// Telemetry test piece of the logging application: while logging is disabled, nothing
// else starts telemetry. The setting "logger.standin.telemetry" names an XML
// description (see the module README); at the first 10 ms check after start-up it is
// read, the block table is built and its channels are subscribed, and telemetry is
// started; the remote fast stop of the shutdown stops it.
#pragma once

void tele_seam_check(void);  // from meas_app_check_measconditions
void tele_seam_stop(void);   // from meas_app_remotefaststop
