import { describe, expect, it } from "vitest";
import {
  api,
  onCloseRequested,
  onProvisionProgress,
  pickFilesToUpload,
  pickParentFolder,
  pickServerFolder,
  setTransport,
} from "./api";
import { FakeTransport, backendError } from "../testing/fakeTransport";
import { INTERNAL_ERROR_TITLE, type VarnError } from "./types";

function fake() {
  const t = new FakeTransport();
  setTransport(t);
  return t;
}

async function rejection(p: Promise<unknown>): Promise<VarnError> {
  try {
    await p;
  } catch (e) {
    return e as VarnError;
  }
  throw new Error("did not reject");
}

describe("command client", () => {
  it("sends optional arguments only when given and a missing Java path as null", async () => {
    const t = fake().answer("open_server", {}).answer("set_launch_settings", {}).answer("create_server", {});
    await api.openServer("/srv/a");
    await api.openServer("/srv/a", 4096);
    await api.setLaunchSettings(4096, null);
    await api.state().catch(() => undefined);
    expect(t.calls.map((c) => c.args)).toEqual([
      { path: "/srv/a" },
      { path: "/srv/a", heapMb: 4096 },
      { heapMb: 4096, javaPath: null },
      undefined,
    ]);
  });

  it("passes the back end's record through and wraps a shell refusal as the internal error", async () => {
    const record = backendError("A server is already running", { actions: [{ label: "Stop the server", remedy: "stopServer" }] });
    fake()
      .answer("open_server", () => Promise.reject(record))
      .answer("list_java", () => Promise.reject("invalid args: command list_java missing required key x"));
    expect(await rejection(api.openServer("/x"))).toEqual(record);
    const refused = await rejection(api.about());
    expect(refused.title).toBe(INTERNAL_ERROR_TITLE);
    expect(refused.technical).toBe("Command about not found");
    expect((await rejection(api.listJava())).technical).toMatch(/^invalid args/);
  });

  it("folds dialog answers and turns a dialog failure into a VarnError", async () => {
    const answers: unknown[] = ["/one", null, ["/a", "/b"], "/single", null, "/p"];
    const t = fake();
    t.answer("plugin:dialog|open", () => answers.shift());
    expect(await pickServerFolder()).toBe("/one");
    expect(await pickServerFolder()).toBeNull();
    expect(await pickFilesToUpload()).toEqual(["/a", "/b"]);
    expect(await pickFilesToUpload()).toEqual(["/single"]);
    expect(await pickFilesToUpload()).toEqual([]);
    expect(await pickParentFolder()).toBe("/p");
    expect(t.calls.at(-1)?.args).toMatchObject({ directory: true, title: "Where should the new server folder go?" });
    t.answer("plugin:dialog|open", () => Promise.reject("Command plugin:dialog|open not allowed by ACL"));
    expect((await rejection(pickServerFolder())).technical).toBe("Command plugin:dialog|open not allowed by ACL");
  });

  it("splits pair payloads, ignores the close payload and stops after unsubscribing", async () => {
    const t = fake();
    const got: unknown[] = [];
    const off = await onProvisionProgress((done, total) => got.push([done, total]));
    await onCloseRequested((...args: unknown[]) => got.push(args));
    t.emit("provision:progress", [1048576, null]);
    t.emit("varn:close-requested", "ignored");
    off();
    t.emit("provision:progress", [2, 3]);
    expect(got).toEqual([[1048576, null], []]);
  });
});
