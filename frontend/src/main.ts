/// <reference types="vite/client" />
import './lib/theme.css';
import { mount } from 'svelte';
import App from './App.svelte';

// Each feature's operation signatures and result models, beside its screen.
import.meta.glob(['./screens/*/ops.ts', './lib/*/ops.ts'], { eager: true });

const target = document.getElementById('app');
if (!target) throw new Error('mount element "app" is missing');
export default mount(App, { target });
