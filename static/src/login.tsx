// The login page, served at the panel's entrance to a browser that has not logged in.
import { render } from 'preact';
import { rememberEntrance } from './auth';
import { LoginForm } from './login_form';
import './style.css';

rememberEntrance(location.pathname);
// Logged in, the same entrance serves the panel.
render(<LoginForm onDone={() => location.replace(location.pathname)} />, document.getElementById('app')!);
