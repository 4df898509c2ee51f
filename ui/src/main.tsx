import { render } from "preact";
import { LauncherApp } from "./LauncherApp";
import "./style.css";

render(<LauncherApp />, document.getElementById("root")!);
