// What the back end says about the machine, read once at start.

import type { PlatformInfo } from "./bindings.gen";

export type OS = "windows" | "darwin" | "linux" | "unknown";

export type { PlatformInfo };

// Without an answer the page still needs an operating system for its layout.
export function fallbackPlatform(browserPlatform: string): PlatformInfo {
  const os = browserPlatform.includes("Mac") ? "darwin" : browserPlatform.includes("Win") ? "windows" : "linux";
  return { os, arch: "", elevated: false, deviceUser: "", qa: false, qaLive: false, qaDownload: false };
}

// Takes the back end's record field by field; anything missing or mistyped
// reads as empty or false.
export function toPlatformInfo(value: unknown): PlatformInfo {
  const v = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
  const text = (x: unknown) => (typeof x === "string" ? x : "");
  return {
    os: text(v.os),
    arch: text(v.arch),
    elevated: v.elevated === true,
    deviceUser: text(v.deviceUser),
    qa: v.qa === true,
    qaLive: v.qaLive === true,
    qaDownload: v.qaDownload === true,
  };
}

// The value of the document's data-platform attribute.
export function platformAttribute(os: string): OS {
  return os === "windows" || os === "darwin" || os === "linux" ? os : "unknown";
}
