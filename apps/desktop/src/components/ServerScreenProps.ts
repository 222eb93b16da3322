// What the root hands the Files and Backups screens, both about the open server's folder.
import type { VarnError } from "../lib/types";

export interface ServerScreenProps {
  serverRunning: boolean;
  busy: boolean;
  onBack: () => void;
  onError: (error: VarnError) => void;
}
