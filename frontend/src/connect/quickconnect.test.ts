import { describe, expect, it } from "vitest";
import { isIPLiteral, parsePort, parseQuickConnect } from "./quickconnect";

describe("parseQuickConnect", () => {
  it.each([
    ["myserver", { host: "myserver", port: 22, user: "" }],
    ["  root@myserver  ", { host: "myserver", port: 22, user: "root" }],
    ["ssh -p 2222 admin@10.0.0.5", { host: "10.0.0.5", port: 2222, user: "admin" }],
    ["ssh admin@10.0.0.5 -p2222", { host: "10.0.0.5", port: 2222, user: "admin" }],
    ["admin@host:2200", { host: "host", port: 2200, user: "admin" }],
    ["[fe80::1]:2200", { host: "fe80::1", port: 2200, user: "" }],
    ["root@[fe80::1]", { host: "fe80::1", port: 22, user: "root" }],
    ["fe80::1", { host: "fe80::1", port: 22, user: "" }],
    ["u@2001:db8::2", { host: "2001:db8::2", port: 22, user: "u" }],
    ["ssh", null],
    ["", null],
    ["   ", null],
    ["admin@10.0.0.5:2222 -p 22", null],
    ["-p 22 -p 23 host", null],
    ["host -p", null],
    ["host -p 0", null],
    ["host -p 65536", null],
    ["host -p 22a", null],
    ["host -l root", null],
    ["a b", null],
    ["@host", null],
    ["root@", null],
    ["a@b@c", null],
    ["[]:22", null],
    ["[fe80::1]x", null],
    ["[fe80::1]:", null],
    ["[fe80::1", null],
    [":22", null],
    ["host:", null],
    ["host:123456", null],
  ])("%j", (text, want) => {
    expect(parseQuickConnect(text)).toEqual(want);
  });
});

describe("parsePort and isIPLiteral", () => {
  it.each([
    ["1", 1],
    ["65535", 65535],
    ["0", null],
    ["65536", null],
    ["22a", null],
    ["", null],
    ["000022", null],
    ["+22", null],
  ])("port %j", (text, want) => expect(parsePort(text)).toBe(want));

  it.each([
    ["10.0.0.5", true],
    ["0.0.0.0", true],
    ["255.255.255.255", true],
    ["010.0.0.5", false],
    ["256.1.1.1", false],
    ["1.2.3", false],
    ["fe80::1", true],
    ["::1", true],
    ["fe80::zz", false],
    ["myserver", false],
  ])("literal %j", (text, want) => expect(isIPLiteral(text)).toBe(want));
});
