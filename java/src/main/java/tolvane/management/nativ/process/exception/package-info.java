/**
 * The exceptions of the process natives: one checked base,
 * {@link tolvane.management.nativ.process.exception.NativeProcessException}, and one subclass
 * per kind of failure. Each message carries the operation, the system's error number and its
 * text.
 */
package tolvane.management.nativ.process.exception;
